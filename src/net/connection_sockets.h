#pragma once
// The TCP sockets of the connections libcurl opens for one multi handle, so that a
// transfer can tell how far the peer has taken what it sent. What libcurl hands to a
// socket only fills the kernel's send buffer, which a slow link may take many seconds
// to drain while libcurl's own counters stand still.

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <set>

namespace vouchctl::platform {

class ConnectionSockets {
public:
  ConnectionSockets() = default;
  ConnectionSockets(const ConnectionSockets&) = delete;
  ConnectionSockets& operator=(const ConnectionSockets&) = delete;

  // Makes libcurl register here the sockets that `easy` opens and close them through here. A
  // connection outlives the handle that opened it, so the registry must outlive the multi handle.
  void track(CURL* easy);

  // The registered socket connected from localIp:localPort to peerIp:peerPort (addresses as
  // libcurl reports them), or CURL_SOCKET_BAD.
  curl_socket_t find(const char* localIp, long localPort, const char* peerIp, long peerPort) const;

  // The bytes the peer has acknowledged on `socket` since it was connected, for all the transfers
  // the connection carried; nullopt when the socket is not registered here or the system does not say.
  std::optional<std::uint64_t> acknowledgedBytes(curl_socket_t socket) const;

private:
  static int opened(void* registry, curl_socket_t socket, curlsocktype purpose);
  static int closed(void* registry, curl_socket_t socket);

  std::set<curl_socket_t> sockets_;
};

}  // namespace vouchctl::platform
