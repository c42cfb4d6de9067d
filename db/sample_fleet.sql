-- A small sample fleet for the local run and the benchmarks: ten devices whose
-- idents match flotad-feeder's (86 followed by 13 digits, 1 to 10), each on an
-- active vehicle; an event catalogue for the feeder's report codes; per-device
-- event texts with panic and speeding marked as alarms; and two vehicles
-- assigned to an integrating company. Load after schema.sql, into the same
-- database.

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
INSERT INTO asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, AsigDisp_Estado)
SELECT seq, seq, 1 FROM seq_1_to_10;

-- The fleet database the integration lookup reads.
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
