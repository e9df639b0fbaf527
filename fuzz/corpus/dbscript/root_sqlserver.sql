# Root schema of the central services' database: the row-id counters and each service's schema version.
# One statement ends at a line ending in ";". Lines starting with "#" are skipped.
CREATE TABLE Max_IDs (
  TableName NVARCHAR(128) NOT NULL PRIMARY KEY,
  Max_ID INT NOT NULL DEFAULT 0
);
CREATE TABLE ServiceDBVersion (
  ID INT NOT NULL PRIMARY KEY,
  ServiceName NVARCHAR(128) NOT NULL,
  Version NVARCHAR(64) NULL,
  MetaData NVARCHAR(MAX) NULL
);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'ServiceDBVersion', 0);
