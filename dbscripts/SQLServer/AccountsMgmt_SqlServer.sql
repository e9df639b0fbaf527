# Account management: accounts, service groups and memberships, roles, rights and their assignments,
# the root service group and the views of the group tree.
# Columns stand in the order of the service's table classes, which read "select *" results by position.
# Texts compare by the database's collation, without case. Links are kept by the service, not by foreign
# keys: a role deleted with force keeps its assignments.
CREATE TABLE KesAccounts (
  ID INT NOT NULL PRIMARY KEY,
  Type INT NOT NULL DEFAULT 0,
  Bindstring NVARCHAR(MAX) NOT NULL DEFAULT N'',
  isDeleted BIT NOT NULL DEFAULT 0,
  displayName NVARCHAR(512) NOT NULL DEFAULT N''
);
CREATE TABLE ServiceGroups (
  ID INT NOT NULL PRIMARY KEY,
  Name NVARCHAR(256) NOT NULL DEFAULT N'',
  Bindstring NVARCHAR(MAX) NOT NULL DEFAULT N'',
  Description NVARCHAR(MAX) NOT NULL DEFAULT N'',
  ParentGroupID INT NULL,
  isDeleted BIT NOT NULL DEFAULT 0
);
CREATE INDEX IX_ServiceGroups_Parent ON ServiceGroups (ParentGroupID);
CREATE TABLE ServiceGroupAccounts (
  ID INT NOT NULL PRIMARY KEY,
  ServiceGroupID INT NOT NULL,
  KesAccountID INT NOT NULL,
  isDeleted BIT NOT NULL DEFAULT 0
);
CREATE INDEX IX_ServiceGroupAccounts_Group ON ServiceGroupAccounts (ServiceGroupID);
CREATE INDEX IX_ServiceGroupAccounts_Account ON ServiceGroupAccounts (KesAccountID);
CREATE TABLE Roles (
  ID INT NOT NULL PRIMARY KEY,
  Name NVARCHAR(256) NOT NULL DEFAULT N'',
  Description NVARCHAR(MAX) NOT NULL DEFAULT N'',
  IsSystemRole BIT NOT NULL DEFAULT 0
);
CREATE TABLE Rights (
  ID INT NOT NULL PRIMARY KEY,
  Name NVARCHAR(256) NOT NULL DEFAULT N'',
  Description NVARCHAR(MAX) NOT NULL DEFAULT N'',
  Category NVARCHAR(256) NOT NULL DEFAULT N''
);
CREATE TABLE RoleRights (
  RoleID INT NOT NULL,
  RightID INT NOT NULL,
  PRIMARY KEY (RoleID, RightID)
);
CREATE TABLE ServiceGroupRoles (
  ID INT NOT NULL PRIMARY KEY,
  RoleID INT NOT NULL,
  ServiceGroupID INT NOT NULL,
  ApplyToChildren BIT NOT NULL DEFAULT 0
);
CREATE INDEX IX_ServiceGroupRoles_Group ON ServiceGroupRoles (ServiceGroupID);
CREATE TABLE KesAccountRoles (
  ID INT NOT NULL PRIMARY KEY,
  AccountID INT NOT NULL,
  RoleID INT NOT NULL,
  ServiceGroupID INT NOT NULL
);
CREATE INDEX IX_KesAccountRoles_Account ON KesAccountRoles (AccountID);
INSERT INTO ServiceGroups (ID, Name, Bindstring, Description, ParentGroupID, isDeleted)
  VALUES (1, N'ROOT', N'/ROOT', N'Root Service Group with all admin rights', NULL, 0);
# Row-id counters; the root group holds ID 1.
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'KesAccounts', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'ServiceGroups', 1);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'ServiceGroupAccounts', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'Roles', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'RoleRights', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'ServiceGroupRoles', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'KesAccountRoles', 0);
# GroupTreeView: for every live group (RefServiceGroupId) the groups on its path from the root, itself
# included (ServiceGroupID), along the live parent links. Each statement is a batch of its own, as
# CREATE VIEW requires.
CREATE VIEW GroupTreeView AS
WITH Tree (ServiceGroupID, RefServiceGroupId) AS (
  SELECT ID, ID FROM ServiceGroups WHERE isDeleted = 0
  UNION ALL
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
