// The HTTPS transport of the responder service client.
//
// QueryTransport posts one request body with its headers to the service endpoint and returns
// the status and body of the reply; it interprets nothing. A request that gets no reply (no
// connection, a time-out, a certificate that the system trust store does not vouch for) throws
// ServiceTransportError. The HTTPS implementation uses one libcurl handle per request, so one
// transport serves any number of threads at once; it waits at most `timeout` seconds to connect
// and at most `timeout` seconds for each next part of the reply, ends a transfer that moves
// fewer than 16 bytes a second for `timeout` seconds (a trickle), and ends every request after
// `total` seconds plus one second for each 8 KiB of the request body (an audio alert's MP3 on a
// slow uplink), whatever arrives. Header values (the client secret and the service key) never
// reach an error message.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane {

class ServiceTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

class QueryTransport {
 public:
  virtual ~QueryTransport() = default;
  // POSTs `body` with `headers` ("Name: value" lines). Throws ServiceTransportError.
  virtual HttpReply post(const std::string& body, const std::vector<std::string>& headers) = 0;
};

std::unique_ptr<QueryTransport> make_https_transport(std::string url, double timeout = 25.0,
                                                     double total = 30.0);

}  // namespace halvane
