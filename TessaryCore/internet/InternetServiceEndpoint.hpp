#pragma once

#include <initializer_list>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "TessaryCore/foundation/UUID.hpp"
#include "TessaryCore/internet/SignalingError.hpp"

namespace tessary {

// The relay service's base address.
class InternetServiceEndpoint {
 public:
  // Accepts only an "https" address with a host and without user, password, query or
  // fragment; else throws Error<SignalingError>(invalidEndpoint).
  explicit InternetServiceEndpoint(boost::urls::url_view baseURL);
  // The same from text; text that is no URL is invalidEndpoint too.
  static InternetServiceEndpoint parse(std::string_view baseURL);

  const boost::urls::url& baseURL() const { return baseURL_; }

  // The base address with "v1", "hosts", the host id in lower case and "connect"
  // appended, scheme "wss". Throws invalidEndpoint when that cannot be formed.
  boost::urls::url signalingURL(const UUID& hostID) const;

  // Equal when the addresses are equal as written.
  bool operator==(const InternetServiceEndpoint& other) const { return baseURL_.buffer() == other.baseURL_.buffer(); }

  // `url` with each component appended as one path segment (a trailing "/" of the
  // path is not kept as an empty segment).
  static boost::urls::url appendingPathComponents(boost::urls::url_view url,
                                                  std::initializer_list<std::string_view> components);

 private:
  boost::urls::url baseURL_;
};

}  // namespace tessary
