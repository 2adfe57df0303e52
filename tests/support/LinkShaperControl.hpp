#pragma once

// Talks to the link-shaper test tool between the host's and the phone's namespaces
// (scripts/webrtc-netns-exec --phone-link): its control socket is named by
// TESSARY_LINK_SHAPER_CONTROL.
//   LinkShaperControl link;
//   link.command("set rate=2000000 delay=100 queue=50000");
//   link.command("outage 400");

#include <optional>
#include <string>

namespace tessary::testing {

class LinkShaperControl {
 public:
  LinkShaperControl();
  ~LinkShaperControl();
  LinkShaperControl(const LinkShaperControl&) = delete;
  LinkShaperControl& operator=(const LinkShaperControl&) = delete;

  // False outside the shaped set-up.
  bool available() const { return fd_ >= 0; }
  // The shaper's answer ("ok", the statistics), or none when it did not answer within 2 s.
  std::optional<std::string> command(const std::string& text);

 private:
  int fd_ = -1;
  std::string path_;
  std::string dir_;
};

}  // namespace tessary::testing
