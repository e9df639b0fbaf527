# Root schema of the central services' database: the row-id counters and each service's schema version.
# One statement ends at a line ending in ";". Lines starting with "#" are skipped.
CREATE TABLE Max_IDs (
  TableName TEXT NOT NULL PRIMARY KEY,
  Max_ID INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE ServiceDBVersion (
  ID INTEGER NOT NULL PRIMARY KEY,
  ServiceName TEXT NOT NULL,
  Version TEXT,
  MetaData TEXT
);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('ServiceDBVersion', 0);
