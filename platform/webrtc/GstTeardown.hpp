#pragma once

#include <functional>

#include <gst/gst.h>

namespace tessary {

// Pipelines are never stopped on a GStreamer thread: the last reference to a peer
// connection may drop inside one of its own callbacks, and stopping joins the very
// thread that would be running. Teardowns run in order on a thread of their own.
struct GstTeardown {
  // Takes the reference: sets the element to NULL, then unrefs it.
  static void stopAndRelease(GstElement* pipeline);
  // Any other clean-up that must leave the current thread (unrefs, disconnects).
  static void run(std::function<void()> task);
  // Waits until every teardown handed in so far is done (tests, benchmarks).
  static void drain();
};

}  // namespace tessary
