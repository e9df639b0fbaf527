# Upgrades of the inventory schema, read line by line. A section starts at a line holding "<", the
# service name "InventoryService", " = " and the stored version it upgrades from (two digits a part,
# joined by "."), followed by "-" and the version it leads to and ">"; it ends at the next line holding
# "</" and the service name. Between them stand its statements, one a line. An upgrade runs the section
# of the stored version, then the section of the version that one leads to, and so on up to the
# program's version, all in one transaction. Lines outside sections are not read.
