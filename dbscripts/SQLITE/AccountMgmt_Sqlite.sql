# Account management: accounts, service groups and memberships, roles, rights and their assignments,
# the root service group and the views of the group tree.
# Columns stand in the order of the service's table classes, which read "select *" results by position.
# Texts compare without case, as on SQL Server. Links are kept by the service, not by foreign keys:
# a role deleted with force keeps its assignments.
CREATE TABLE KesAccounts (
  ID INTEGER NOT NULL PRIMARY KEY,
  Type INTEGER NOT NULL DEFAULT 0,
  Bindstring TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  isDeleted INTEGER NOT NULL DEFAULT 0,
  displayName TEXT COLLATE NOCASE NOT NULL DEFAULT ''
);
CREATE TABLE ServiceGroups (
  ID INTEGER NOT NULL PRIMARY KEY,
  Name TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  Bindstring TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  Description TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  ParentGroupID INTEGER,
  isDeleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IX_ServiceGroups_Parent ON ServiceGroups (ParentGroupID);
CREATE TABLE ServiceGroupAccounts (
  ID INTEGER NOT NULL PRIMARY KEY,
  ServiceGroupID INTEGER NOT NULL,
  KesAccountID INTEGER NOT NULL,
  isDeleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IX_ServiceGroupAccounts_Group ON ServiceGroupAccounts (ServiceGroupID);
CREATE INDEX IX_ServiceGroupAccounts_Account ON ServiceGroupAccounts (KesAccountID);
CREATE TABLE Roles (
  ID INTEGER NOT NULL PRIMARY KEY,
  Name TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  Description TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  IsSystemRole INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE Rights (
  ID INTEGER NOT NULL PRIMARY KEY,
  Name TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  Description TEXT COLLATE NOCASE NOT NULL DEFAULT '',
  Category TEXT COLLATE NOCASE NOT NULL DEFAULT ''
);
CREATE TABLE RoleRights (
  RoleID INTEGER NOT NULL,
  RightID INTEGER NOT NULL,
  PRIMARY KEY (RoleID, RightID)
);
CREATE TABLE ServiceGroupRoles (
  ID INTEGER NOT NULL PRIMARY KEY,
  RoleID INTEGER NOT NULL,
  ServiceGroupID INTEGER NOT NULL,
  ApplyToChildren INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IX_ServiceGroupRoles_Group ON ServiceGroupRoles (ServiceGroupID);
CREATE TABLE KesAccountRoles (
  ID INTEGER NOT NULL PRIMARY KEY,
  AccountID INTEGER NOT NULL,
  RoleID INTEGER NOT NULL,
  ServiceGroupID INTEGER NOT NULL
);
CREATE INDEX IX_KesAccountRoles_Account ON KesAccountRoles (AccountID);
INSERT INTO ServiceGroups (ID, Name, Bindstring, Description, ParentGroupID, isDeleted)
  VALUES (1, 'ROOT', '/ROOT', 'Root Service Group with all admin rights', NULL, 0);
# Row-id counters; the root group holds ID 1.
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('KesAccounts', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('ServiceGroups', 1);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('ServiceGroupAccounts', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('Roles', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('RoleRights', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('ServiceGroupRoles', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('KesAccountRoles', 0);
# GroupTreeView: for every live group (RefServiceGroupId) the groups on its path from the root, itself
# included (ServiceGroupID), along the live parent links.
CREATE VIEW GroupTreeView AS
WITH RECURSIVE Tree (ServiceGroupID, RefServiceGroupId) AS (
  SELECT ID, ID FROM ServiceGroups WHERE isDeleted = 0
  UNION
  SELECT Parent.ID, Tree.RefServiceGroupId
  FROM Tree
  JOIN ServiceGroups AS Child ON Child.ID = Tree.ServiceGroupID
  JOIN ServiceGroups AS Parent ON Parent.ID = Child.ParentGroupID AND Parent.isDeleted = 0
)
SELECT ServiceGroupID, RefServiceGroupId FROM Tree;
# GroupTreeUsersView: the accounts with a live membership in a group or in one of the groups above it;
# the members of a group manage the groups below it.
CREATE VIEW GroupTreeUsersView AS
SELECT DISTINCT ServiceGroupAccounts.KesAccountID AS KesAccountID, GroupTreeView.RefServiceGroupId AS RefServiceGroupId
FROM GroupTreeView
JOIN ServiceGroupAccounts ON ServiceGroupAccounts.ServiceGroupID = GroupTreeView.ServiceGroupID
WHERE ServiceGroupAccounts.isDeleted = 0;
# GroupTreeRolesView: the roles assigned to a group, and those assigned to a group above it with
# ApplyToChildren set.
CREATE VIEW GroupTreeRolesView AS
SELECT DISTINCT ServiceGroupRoles.RoleID AS RoleID, GroupTreeView.RefServiceGroupId AS RefServiceGroupId
FROM GroupTreeView
JOIN ServiceGroupRoles ON ServiceGroupRoles.ServiceGroupID = GroupTreeView.ServiceGroupID
WHERE GroupTreeView.ServiceGroupID = GroupTreeView.RefServiceGroupId OR ServiceGroupRoles.ApplyToChildren <> 0;
