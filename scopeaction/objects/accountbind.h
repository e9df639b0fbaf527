// The bind string of an account named to a user or group scope object's method: "DOMAIN\NAME", or
// ".\NAME" and a plain NAME for an account of the container that holds the object (its computer for a
// local account). Shared by the user and group scope objects; stateless, any thread.
#pragma once

#include <QString>

#include "platform/win32/types.h"

class CKesRootObject;

// The account text split at its backslash into domain and name: "DOMAIN\NAME"; a text without a
// backslash is all name, of the domain "." (the object's container). E_INVALIDARG, with both empty, for
// an empty text, an empty domain or name, a second backslash, or a "/", "," or NUL in either part.
HRESULT SA_SplitAccountName(const QString& account, QString* domain, QString* name);

// "WinNT://DOMAIN/NAME"; for an account of the object's container the container's NT name stands for
// ".", followed by ",computer" when the container is a computer. E_INVALIDARG for an empty account. When
// the container cannot be read, `bind` is "WinNT://./NAME" and the lookup's HRESULT is returned. An
// account text the split refuses gives E_INVALIDARG and an empty `bind`.
HRESULT GetUNCAccountBindString(const CKesRootObject& object, const QString& account, QString* bind);
