#pragma once
// The one way the program initialises libcurl.

namespace vouchctl::platform {

// curl_global_init with allocation functions that wipe what libcurl frees. libcurl takes them only
// at its first initialisation, so every initialisation in the program goes through here; each call
// is paired with a curl_global_cleanup().
void initializeCurlWipingFreedMemory();

}  // namespace vouchctl::platform
