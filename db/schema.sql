-- Reference schema of every table flotad reads or writes but does not create.
--
-- The deployed database is the operator's: flotad never creates, alters or drops
-- these tables; their real definitions (types, keys, extra columns) belong to the
-- fleet database. This file defines them with column types that accept every
-- value and comparison flotad uses, for the tests, the local demo, the benchmarks
-- and operators who start from scratch.
--
-- Load it into the database that SRC_DB_NAME, DST_DB_NAME and ALERTA_DB_NAME name
-- (one database here; in production they may be three, each holding its own
-- section below). The fixed databases `gps` (read through the alert connection)
-- and `gps_reportes` (written through the destination connection) are created
-- by name. The device log tables LOG_<ident> are created by flotad itself.

SET NAMES utf8mb4;

-- ---------------------------------------------------------------------------
-- Source database (SRC_DB_NAME)
-- ---------------------------------------------------------------------------

-- Staging table flespi_<N>, N = SRC_DB_NAME_TABLE_PORT (default 1), filled by the
-- feeder. The index on proceso_parseado keeps the idle poll cheap.
CREATE TABLE IF NOT EXISTS flespi_1 (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  json_data MEDIUMTEXT NULL,
  proceso_parseado TINYINT NOT NULL DEFAULT 0,
  KEY idx_proceso_parseado (proceso_parseado)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Report catalogue of device models: report code -> event number.
CREATE TABLE IF NOT EXISTS modelos_reportes (
  IdModeloReporte INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  modrep_reporte VARCHAR(50) NULL,
  modrep_numeroevento VARCHAR(10) NULL,
  MODREP_FECHAMODIFICA DATETIME NULL,
  KEY idx_modrep_reporte (modrep_reporte)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Frame translation: (report code, input key, input value) -> event number.
CREATE TABLE IF NOT EXISTS traduccion_subtrama (
  IdTraduccion INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tipo_trama VARCHAR(50) NULL,
  entrada VARCHAR(50) NULL,
  valor VARCHAR(20) NULL,
  evento VARCHAR(10) NULL,
  KEY idx_trama_entrada (tipo_trama, entrada)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------
-- Destination database (DST_DB_NAME)
-- ---------------------------------------------------------------------------

-- One row per device: its most recently handled report.
CREATE TABLE IF NOT EXISTS ultima_posicion (
  Reporte_IdDisp VARCHAR(30) NOT NULL PRIMARY KEY,
  Reporte_FechaGPS DATETIME NULL,
  Reporte_FechaServidor DATETIME NULL,
  Reporte_Velocidad DECIMAL(18,2) NULL,
  Reporte_Rumbo INT NULL,
  Reporte_Latitud VARCHAR(50) NULL,
  Reporte_Longitud VARCHAR(50) NULL,
  Reporte_Evento VARCHAR(50) NULL,
  Reporte_EventoDescripcion VARCHAR(255) NULL,
  Reporte_Entradas VARCHAR(255) NULL,
  Reporte_Edad DECIMAL(10,2) NULL,
  Reporte_Completo TEXT NULL,
  Reporte_Puerto VARCHAR(45) NULL,
  Reporte_PC VARCHAR(45) NULL,
  Reporte_NroMensaje VARCHAR(45) NULL,
  Reporte_Ignicion VARCHAR(2) NULL,
  Reporte_Direccion VARCHAR(255) NULL,
  Reporte_Mileage DECIMAL(10,1) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------
-- Alert database (ALERTA_DB_NAME)
-- ---------------------------------------------------------------------------

-- Per-device event configuration: description text and alarm flag.
CREATE TABLE IF NOT EXISTS dispositivos_configuracion (
  IdDispConf INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  dispconf_dispid VARCHAR(30) NULL,
  DispConf_NroEvento INT NULL,
  DispConf_Texto VARCHAR(255) NULL,
  dispconf_alarma VARCHAR(10) NULL,
  KEY idx_disp_evento (dispconf_dispid, DispConf_NroEvento)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Device alarms.
CREATE TABLE IF NOT EXISTS alertas (
  IdAlerta BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Alerta_DispID VARCHAR(30) NULL,
  Alerta_FechaGPS DATETIME NULL,
  Alerta_FechaServidor DATETIME NULL,
  Alerta_EventoDescripcion VARCHAR(255) NULL,
  Alerta_Evento VARCHAR(50) NULL,
  Alerta_Latitud VARCHAR(50) NULL,
  Alerta_Longitud VARCHAR(50) NULL,
  Alerta_ReporteCompleto TEXT NULL,
  Alerta_Direccion VARCHAR(255) NULL,
  KEY idx_alerta_disp (Alerta_DispID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Fleet tables as the control engine reads them.
CREATE TABLE IF NOT EXISTS dispositivos (
  IdDispositivo INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Disp_ID VARCHAR(30) NULL,
  KEY idx_disp_id (Disp_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS moviles (
  IdMovil INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Movil_Dominio VARCHAR(20) NULL,
  Movil_Estado INT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS asignacion_dispositivo (
  IdAsigDisp INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  AsigDisp_IdDispositivo INT NULL,
  AsigDisp_IdMovil INT NULL,
  AsigDisp_Estado INT NULL,
  AsigDisp_FechaAlta DATETIME NULL,
  -- Serves the control statement's join (vehicle, active) and the proximity
  -- check's newest active assignment of a vehicle.
  KEY idx_asigdisp_movil (AsigDisp_IdMovil, AsigDisp_Estado, AsigDisp_FechaAlta),
  KEY idx_asigdisp_disp (AsigDisp_IdDispositivo)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Controls: assignment to a vehicle, criterion, control, report text.
CREATE TABLE IF NOT EXISTS asignacion_controles (
  IdAsignacionControles INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  AsignacionControles_IdMovil INT NULL,
  AsignacionControles_IdCriterio INT NULL,
  AsignacionControles_IdControl INT NULL,
  KEY idx_asigctl_movil (AsignacionControles_IdMovil)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS criterios (
  IdCriterio INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Crit_Nombre VARCHAR(100) NULL,
  Crit_IdTipoAlerta INT NULL,
  Crit_Val1 VARCHAR(50) NULL,
  Crit_Val2 VARCHAR(50) NULL,
  Crit_Val3 VARCHAR(50) NULL,
  Crit_Val4_IdZona INT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS control_alertas (
  IdControlAlerta INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ControlAlerta_IdInforme INT NULL,
  ControlAlerta_RangoDesde VARCHAR(8) NULL,
  ControlAlerta_RangoHasta VARCHAR(8) NULL,
  ControlAlerta_Estado INT NULL,
  ControlAlerta_Dias VARCHAR(7) NULL,
  ControlAlerta_HastaLeido VARCHAR(19) NULL,
  ControlAlerta_Combinado INT NULL,
  ControlAlerta_IdUsuario INT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS informes (
  IdInforme INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Informe_Texto VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Running distance totals per vehicle and control, in kilometres.
CREATE TABLE IF NOT EXISTS dato_kilometraje (
  DatoKmIdMovil INT NOT NULL,
  DatoKmIdControl INT NOT NULL,
  DatoKmDistancia DECIMAL(12,2) NULL,
  PRIMARY KEY (DatoKmIdMovil, DatoKmIdControl)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Control alerts.
CREATE TABLE IF NOT EXISTS alertas_controles (
  IdAlerControl BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  AlerControl_Tipo INT NULL,
  AlerControl_Movil INT NULL,
  AlerControl_IdCriterio INT NULL,
  AlerControl_IdControl INT NULL,
  AlerControl_DispID VARCHAR(30) NULL,
  AlerControl_FechaGPS DATETIME NULL,
  AlerControl_FechaServidor DATETIME NULL,
  AlerControl_Velocidad DECIMAL(18,2) NULL,
  AlerControl_Rumbo INT NULL,
  AlerControl_Latitud VARCHAR(50) NULL,
  AlerControl_Longitud VARCHAR(50) NULL,
  AlerControl_Evento VARCHAR(50) NULL,
  AlerControl_Entradas VARCHAR(255) NULL,
  AlerControl_Edad DECIMAL(10,2) NULL,
  AlerControl_ReporteCompleto TEXT NULL,
  AlerControl_Puerto VARCHAR(45) NULL,
  AlerControl_PC VARCHAR(45) NULL,
  AlerControl_NroMensaje VARCHAR(45) NULL,
  AlerControl_IdInforme INT NULL,
  AlerControl_TextoInforme VARCHAR(255) NULL,
  AlerControl_Direccion VARCHAR(255) NULL,
  AlerControl_FechaLeido DATETIME NULL,
  AlerControl_UsuarioLeido INT NULL,
  AlerControl_Mail TINYINT NOT NULL DEFAULT 0,
  -- A control's last alert for a vehicle (FLOTAD_ALERT_COOLDOWN's lookup).
  KEY idx_alercontrol_enfriamiento (AlerControl_IdControl, AlerControl_Movil, AlerControl_FechaGPS)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Push tokens and the notification queue (delivered by another program).
CREATE TABLE IF NOT EXISTS token_firebase (
  IdToken INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  usuario_id INT NULL,
  dispositivo_uuid VARCHAR(255) NULL,
  servicio INT NULL,
  activado INT NULL,
  fecha_modificacion DATETIME NULL,
  -- The newest active token of a user for a service, read from the index alone.
  KEY idx_token_usuario (usuario_id, servicio, activado, fecha_modificacion)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS fcm_send (
  IdFcm BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  titulo VARCHAR(255) NULL,
  cuerpo TEXT NULL,
  datos TEXT NULL,
  app_id INT NULL,
  uuid VARCHAR(255) NULL,
  fecha_envio DATETIME NULL,
  usuario INT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Zones: circles (centre and diameter in metres), polygons and routes (points).
CREATE TABLE IF NOT EXISTS zonas (
  IdZona INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Zona_tipo VARCHAR(10) NULL,
  Zona_diametro VARCHAR(20) NULL,
  Zona_Latitud DOUBLE NULL,
  Zona_Longitud DOUBLE NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS zona_puntos (
  IdZonaPunto INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  IdZona INT NULL,
  Zona_Latitud DOUBLE NULL,
  Zona_Longitud DOUBLE NULL,
  Zona_Orden INT NULL,
  KEY idx_zona_orden (IdZona, Zona_Orden)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------
-- Fleet database `gps`, read through the alert connection (integration lookup)
-- ---------------------------------------------------------------------------
CREATE DATABASE IF NOT EXISTS gps DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS gps.dispositivos (
  IdDispositivo INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Disp_ID VARCHAR(30) NULL,
  KEY idx_disp_id (Disp_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS gps.asignacion_dispositivo (
  IdAsigDisp INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  AsigDisp_IdDispositivo INT NULL,
  AsigDisp_IdMovil INT NULL,
  AsigDisp_Estado INT NULL,
  KEY idx_asigdisp_disp (AsigDisp_IdDispositivo)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS gps.moviles (
  idMovil INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Movil_Dominio VARCHAR(20) NULL,
  Movil_Estado INT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS gps.asignacion_integracion (
  IdAsigInt INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  AsigIntIdMovil INT NULL,
  AsigIntIdEmpresa VARCHAR(20) NULL,
  KEY idx_asigint_movil (AsigIntIdMovil)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------
-- Integration copies `gps_reportes`, written through the destination connection
-- ---------------------------------------------------------------------------
CREATE DATABASE IF NOT EXISTS gps_reportes DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS gps_reportes.reportes_integracion (
  idreporte BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Reporte_IdDisp VARCHAR(30) NULL,
  Reporte_FechaGPS DATETIME NULL,
  Reporte_FechaServidor DATETIME NULL,
  Reporte_Velocidad DECIMAL(18,2) NULL,
  Reporte_Rumbo INT NULL,
  Reporte_Latitud VARCHAR(50) NULL,
  Reporte_Longitud VARCHAR(50) NULL,
  Reporte_Evento VARCHAR(50) NULL,
  Reporte_EventoDescripcion VARCHAR(255) NULL,
  Reporte_Entradas VARCHAR(255) NULL,
  Reporte_Edad DECIMAL(10,2) NULL,
  Reporte_Completo TEXT NULL,
  Reporte_Puerto VARCHAR(45) NULL,
  Reporte_PC VARCHAR(45) NULL,
  Reporte_NroMensaje VARCHAR(45) NULL,
  Reporte_Val1 VARCHAR(45) NULL,
  Reporte_Val2 VARCHAR(45) NULL,
  Reporte_Val3 VARCHAR(45) NULL,
  Reporte_RUS VARCHAR(45) NULL,
  Reporte_Direccion VARCHAR(255) NULL,
  Reporte_Ignicion VARCHAR(2) NULL,
  Reporte_IdEmpresa VARCHAR(20) NULL,
  KEY idx_disp_nro (Reporte_IdDisp, Reporte_NroMensaje)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
