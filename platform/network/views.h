// The WMI providers of the adapters (Win32_NetworkAdapter, Win32_NetworkAdapterConfiguration), added to
// the WMI service's built-in providers. Thread-safe.
#pragma once

namespace kes::network {

void registerAdapterProviders();

}  // namespace kes::network
