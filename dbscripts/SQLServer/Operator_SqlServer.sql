# Operator service: the Wake-on-LAN cache, one row per IP address with the host name and the MAC address
# that wake the computer. The texts are kept as the callers give them; the key stays within the index
# size the server allows.
CREATE TABLE WOLCache (
  wcIP NVARCHAR(255) NOT NULL PRIMARY KEY,
  wcHost NVARCHAR(255) NOT NULL DEFAULT N'',
  wcMAC NVARCHAR(64) NOT NULL DEFAULT N''
);
