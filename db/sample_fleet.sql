-- A small sample fleet for the local run and the benchmarks: ten devices whose
-- idents match flotad-feeder's (86 followed by 13 digits, 1 to 10), each on an
-- active vehicle; an event catalogue for the feeder's report codes; per-device
-- event texts with panic and speeding marked as alarms; two vehicles assigned
-- to an integrating company; and controls on the feeder's first five vehicles,
-- which play fixed parts (vehicle 1 patrols a street through a block, a circle
-- and a route corridor; 2 escorts it; 3 stands still with the engine running
-- and a weak battery; 4 speeds; 5 is a refrigerated truck). Load after
-- schema.sql, into the same database.

INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) VALUES
  ('POS', '1', '2024-01-01'), ('IGN_ON', '2', '2024-01-01'), ('IGN_OFF', '3', '2024-01-01'),
  ('SPEED', '4', '2024-01-01'), ('PANIC', '5', '2024-01-01');

-- Door changes carry no catalogued code: the din.2 input tells the event.
INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES
  ('DOOR', 'din.2', '1', '6'), ('DOOR', 'din.2', '0', '7');

INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, dispconf_alarma)
SELECT CONCAT('86', LPAD(d.seq, 13, '0')), e.nro, e.texto, e.alarma
FROM seq_1_to_10 AS d
CROSS JOIN (
  SELECT 1 AS nro, 'Posicion' AS texto, '0' AS alarma UNION ALL
  SELECT 2, 'Encendido de motor', '0' UNION ALL
  SELECT 3, 'Apagado de motor', '0' UNION ALL
  SELECT 4, 'Exceso de velocidad', '1' UNION ALL
  SELECT 5, 'Boton de panico', '1' UNION ALL
  SELECT 6, 'Puerta abierta', '0' UNION ALL
  SELECT 7, 'Puerta cerrada', '0') AS e;

INSERT INTO dispositivos (IdDispositivo, Disp_ID)
SELECT seq, CONCAT('86', LPAD(seq, 13, '0')) FROM seq_1_to_10;
INSERT INTO moviles (IdMovil, Movil_Dominio, Movil_Estado)
SELECT seq, CONCAT('AB', LPAD(seq, 3, '0'), 'CD'), 1 FROM seq_1_to_10;
INSERT INTO asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, AsigDisp_Estado, AsigDisp_FechaAlta)
SELECT seq, seq, 1, '2024-01-01 00:00:00' FROM seq_1_to_10;

-- Users 101 and 102 with push tokens (the newest active one of service 1 is used).
INSERT INTO token_firebase (usuario_id, dispositivo_uuid, servicio, activado, fecha_modificacion) VALUES
  (101, 'token-telefono-viejo-101', 1, 1, '2024-01-01 00:00:00'),
  (101, 'token-telefono-101', 1, 1, '2024-06-01 00:00:00'),
  (101, 'token-web-101', 2, 1, '2024-07-01 00:00:00'),
  (102, 'token-telefono-102', 1, 1, '2024-06-01 00:00:00'),
  (102, 'token-baja-102', 1, 0, '2024-08-01 00:00:00');

-- Zones on the patrol's street (meridian -58.38, latitudes -34.625 to -34.575):
-- a block it crosses, a circle on it and the street itself as a route.
INSERT INTO zonas (IdZona, Zona_tipo, Zona_diametro, Zona_Latitud, Zona_Longitud) VALUES
  (1, '1', '0', NULL, NULL),
  (2, '2', '800', -34.612, -58.38),
  (3, '3', '200', NULL, NULL);
INSERT INTO zona_puntos (IdZona, Zona_Latitud, Zona_Longitud, Zona_Orden) VALUES
  (1, -34.605, -58.385, 1), (1, -34.605, -58.375, 2), (1, -34.595, -58.375, 3), (1, -34.595, -58.385, 4),
  (3, -34.625, -58.38, 1), (3, -34.600, -58.38, 2), (3, -34.575, -58.38, 3);

INSERT INTO informes (IdInforme, Informe_Texto) VALUES
  (1, 'Exceso de velocidad'), (2, 'Exceso de velocidad en horario'), (3, 'Motor apagado'),
  (4, 'Bateria baja'), (5, 'Temperatura fuera de rango'), (6, 'Ingreso a la manzana'),
  (7, 'Egreso de la manzana'), (8, 'En la rotonda'), (9, 'Sobre la calle de patrulla'),
  (10, 'Recorrio 1 km'), (11, 'Detenido mas de 3 minutos'), (12, 'Detenido en marcha mas de 3 minutos'),
  (13, 'Cerca del movil lider');

-- One criterion and one control per line: (id, name, alert type, val1, val2, val3, zone).
INSERT INTO criterios (IdCriterio, Crit_Nombre, Crit_IdTipoAlerta, Crit_Val1, Crit_Val2, Crit_Val3, Crit_Val4_IdZona) VALUES
  (1, 'Velocidad maxima 100', 3, NULL, NULL, '100', NULL),
  (2, 'Velocidad maxima 90', 3, NULL, NULL, '90', NULL),
  (3, '3', 10, NULL, NULL, NULL, NULL),
  (4, 'Bateria 20%', 26, NULL, NULL, '20', NULL),
  (5, 'Frio -20 a 8', 27, '-20', '8', NULL, NULL),
  (6, 'Ingreso manzana', 6, NULL, NULL, NULL, 1),
  (7, 'Egreso manzana', 7, NULL, NULL, NULL, 1),
  (8, 'Permanencia rotonda', 8, NULL, NULL, NULL, 2),
  (9, 'Permanencia calle', 8, NULL, NULL, NULL, 3),
  (10, 'Distancia 1 km', 4, NULL, NULL, '1', NULL),
  (11, 'Detenido 3 min', 12, '3', NULL, NULL, NULL),
  (12, 'Detenido en marcha 3 min', 11, '3', NULL, NULL, NULL),
  (13, 'Cerca del lider', 13, '1', NULL, '500', NULL);

-- Control 2 applies from 06:00 to 22:00 on the report's clock and is stored as
-- already read until 2099 (no notification); control 3 applies every weekday
-- letter; controls 8 and 9 notify nobody.
INSERT INTO control_alertas (IdControlAlerta, ControlAlerta_IdInforme, ControlAlerta_RangoDesde,
  ControlAlerta_RangoHasta, ControlAlerta_Estado, ControlAlerta_Dias, ControlAlerta_HastaLeido,
  ControlAlerta_Combinado, ControlAlerta_IdUsuario) VALUES
  (1, 1, NULL, NULL, 1, NULL, NULL, 0, 101),
  (2, 2, '06:00:00', '22:00:00', 1, NULL, '2099-01-01 00:00:00', 0, 102),
  (3, 3, NULL, NULL, 1, 'lmxjvsd', NULL, NULL, 102),
  (4, 4, NULL, NULL, 1, NULL, NULL, 0, 101),
  (5, 5, NULL, NULL, 1, NULL, NULL, 0, 101),
  (6, 6, NULL, NULL, 1, NULL, NULL, 0, 101),
  (7, 7, NULL, NULL, 1, NULL, NULL, 0, 101),
  (8, 8, NULL, NULL, 1, NULL, NULL, 0, NULL),
  (9, 9, NULL, NULL, 1, NULL, '2099-01-01 00:00:00', 0, NULL),
  (10, 10, NULL, NULL, 1, NULL, NULL, 0, 101),
  (11, 11, NULL, NULL, 1, NULL, NULL, 0, 102),
  (12, 12, NULL, NULL, 1, NULL, NULL, 0, 102),
  (13, 13, NULL, NULL, 1, NULL, NULL, 0, 101);

-- (vehicle, control): the speeder, the other random drivers, everyone's engine,
-- the standing vehicle, the truck, the patrol's zones and distance, the escort.
INSERT INTO asignacion_controles (AsignacionControles_IdMovil, AsignacionControles_IdCriterio, AsignacionControles_IdControl)
SELECT m, c, c FROM (
  SELECT 4 AS m, 1 AS c UNION ALL SELECT 6, 2 UNION ALL SELECT 7, 2 UNION ALL SELECT 8, 2 UNION ALL
  SELECT 9, 2 UNION ALL SELECT 10, 2 UNION ALL SELECT 3, 4 UNION ALL SELECT 5, 5 UNION ALL
  SELECT 1, 6 UNION ALL SELECT 1, 7 UNION ALL SELECT 1, 8 UNION ALL SELECT 1, 9 UNION ALL
  SELECT 1, 10 UNION ALL SELECT 3, 11 UNION ALL SELECT 3, 12 UNION ALL SELECT 2, 13) AS a
UNION ALL
SELECT seq, 3, 3 FROM seq_1_to_10;

-- The fleet database the integration lookup reads, rewritten in one
-- transaction: a service storing meanwhile sees the old rows or the new, never
-- none.
START TRANSACTION;
DELETE FROM gps.asignacion_integracion WHERE AsigIntIdMovil BETWEEN 1 AND 10;
DELETE FROM gps.asignacion_dispositivo WHERE AsigDisp_IdMovil BETWEEN 1 AND 10;
DELETE FROM gps.moviles WHERE idMovil BETWEEN 1 AND 10;
DELETE FROM gps.dispositivos WHERE IdDispositivo BETWEEN 1 AND 10;
INSERT INTO gps.dispositivos (IdDispositivo, Disp_ID)
SELECT seq, CONCAT('86', LPAD(seq, 13, '0')) FROM seq_1_to_10;
INSERT INTO gps.moviles (idMovil, Movil_Dominio, Movil_Estado)
SELECT seq, CONCAT('AB', LPAD(seq, 3, '0'), 'CD'), 1 FROM seq_1_to_10;
INSERT INTO gps.asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, AsigDisp_Estado)
SELECT seq, seq, 1 FROM seq_1_to_10;
INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa) VALUES (1, '1001'), (2, '1001');
COMMIT;
