#pragma once
// How a request ended at the transport level, in terms a client can act on without knowing the
// HTTP library underneath.

namespace vouchctl::platform {

// What went wrong on the way, grouped by what a client may do about it.
enum class TransportFailure {
  none,                  // the exchange went through; what the server replied is in
  timedOut,              // a time limit of the request ran out
  untrustedPeer,         // the server's certificate or host name did not verify
  unusableCertificates,  // a certificate file of ours (a CA bundle or file) could not be used
  malformedURL,
  unsupportedProtocol,
  other,  // connection refused or dropped, name lookup, a stall, a read or write that failed...
};

class TransportResult {
public:
  // `libraryCode` is the HTTP library's result (libcurl's CURLcode).
  explicit TransportResult(int libraryCode) : code_(libraryCode) {}

  bool succeeded() const { return failure() == TransportFailure::none; }
  TransportFailure failure() const;
  // The library's result, for errors that carry it on.
  int code() const { return code_; }

private:
  int code_;
};

}  // namespace vouchctl::platform
