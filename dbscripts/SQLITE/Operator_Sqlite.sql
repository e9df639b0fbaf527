# Operator service: the Wake-on-LAN cache, one row per IP address with the host name and the MAC address
# that wake the computer. The texts are kept as the callers give them.
CREATE TABLE WOLCache (
  wcIP TEXT NOT NULL PRIMARY KEY,
  wcHost TEXT NOT NULL DEFAULT '',
  wcMAC TEXT NOT NULL DEFAULT ''
);
