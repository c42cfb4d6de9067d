-- Run in the source database (SRC_DB_NAME) of a three-database layout, after schema.sql (and
-- sample_fleet.sql): drops the tables that belong to the other two, so a
-- statement that names the wrong database fails instead of finding a copy.
SET FOREIGN_KEY_CHECKS = 0;
DROP TABLE IF EXISTS ultima_posicion, dispositivos_configuracion, alertas, dispositivos, moviles, asignacion_dispositivo, asignacion_controles, criterios, control_alertas, informes, dato_kilometraje, alertas_controles, token_firebase, fcm_send, zonas, zona_puntos;
