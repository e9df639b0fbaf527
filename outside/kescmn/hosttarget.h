// Kescmn's split of a tool's target text: a host, "host:port" (port 1-65535) or "[IPv6]" with an
// optional ":port", then after a blank the second part (the rest, trimmed). Pure; thread-safe.
#pragma once

#include <QString>

// False for anything else (an empty host, a bare IPv6 address, a port that is not 1-65535, a control
// character or one of "[]/\\\"<>|" in the host); the outputs are then left alone. A text without port
// gives -1.
bool parseHostTargetString(const QString& text, QString* host, QString* secondPart, int* port);

// How a target reaches a tool: the host alone when port is 0 or less, else "host:port" ("[host]:port"
// for an IPv6 address).
QString FormatHostTarget(const QString& host, int port);
