// Reading a member's locator. Internal to the model; stateless, any thread.
#pragma once

#include <QString>

namespace kes::scopeaction {

// Whether the locator runs through the child object: its name stands between two dots, not first.
bool ReachesChildObject(const QString& locator, const QString& childObject);

}  // namespace kes::scopeaction
