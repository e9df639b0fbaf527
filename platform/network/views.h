// The WMI providers of the adapters (Win32_NetworkAdapter, Win32_NetworkAdapterConfiguration), registered
// with the WMI classes' other views. Thread-safe.
#pragma once

namespace kes::network {

void registerAdapterProviders();

}  // namespace kes::network
