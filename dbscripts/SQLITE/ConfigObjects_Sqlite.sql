# Configuration objects: the objects, their private, published and enforced links, and the views that
# relate a service group to the objects reaching it through the group tree (GroupTreeView of the account
# schema). Columns stand in the order of the service's table classes. Links are kept by the service, not
# by foreign keys. Names compare without case, as on SQL Server.
CREATE TABLE KesConfigObjects (
  ID INTEGER NOT NULL PRIMARY KEY,
  Type INTEGER NOT NULL DEFAULT 0,
  Name TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  Description TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  ODefinition TEXT
);
CREATE TABLE PrivateKesConfigObjects (
  CreatorID INTEGER NOT NULL,
  ObjectID INTEGER NOT NULL
);
CREATE INDEX IX_PrivateKesConfigObjects_Object ON PrivateKesConfigObjects (ObjectID);
CREATE TABLE PublishedKesConfigObjects (
  CreatorID INTEGER NOT NULL,
  ObjectID INTEGER NOT NULL,
  PublishedTo INTEGER NOT NULL,
  PublishedDate INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IX_PublishedKesConfigObjects_Object ON PublishedKesConfigObjects (ObjectID);
CREATE TABLE EnforcedKesConfigObjects (
  CreatorID INTEGER NOT NULL,
  ObjectID INTEGER NOT NULL,
  EnforcedOn INTEGER NOT NULL
);
CREATE INDEX IX_EnforcedKesConfigObjects_Object ON EnforcedKesConfigObjects (ObjectID);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('KesConfigObjects', 0);
# GroupTreeEnforcedObjectView: for every live group (RefServiceGroupId) the objects enforced on it or on a
# group above it, with the group of the link (EnforcedOn) and the account that enforced it.
CREATE VIEW GroupTreeEnforcedObjectView AS
SELECT EnforcedKesConfigObjects.ObjectID AS ObjectID, EnforcedKesConfigObjects.CreatorID AS CreatorID, EnforcedKesConfigObjects.EnforcedOn AS EnforcedOn, GroupTreeView.RefServiceGroupId AS RefServiceGroupId
FROM GroupTreeView
JOIN EnforcedKesConfigObjects ON EnforcedKesConfigObjects.EnforcedOn = GroupTreeView.ServiceGroupID;
# GroupTreePublishObjectView: for every live group (RefServiceGroupId) the copies published to it or to a
# group above it, with the group of the link (PublishedTo) and the publishing account.
CREATE VIEW GroupTreePublishObjectView AS
SELECT PublishedKesConfigObjects.ObjectID AS ObjectID, PublishedKesConfigObjects.CreatorID AS CreatorID, PublishedKesConfigObjects.PublishedTo AS PublishedTo, GroupTreeView.RefServiceGroupId AS RefServiceGroupId
FROM GroupTreeView
JOIN PublishedKesConfigObjects ON PublishedKesConfigObjects.PublishedTo = GroupTreeView.ServiceGroupID;
