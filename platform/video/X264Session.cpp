#include "platform/video/X264Session.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <x264.h>
}

namespace tessary {
namespace {

// Strips the 4-byte length libx264 writes in front of each NAL unit when b_annexb is 0.
Bytes rawNAL(const x264_nal_t& nal) {
  if (nal.i_payload <= 4) return {};
  return Bytes(nal.p_payload + 4, nal.p_payload + nal.i_payload);
}

}  // namespace

std::unique_ptr<X264Session> X264Session::open(const Settings& s) {
  if (s.width < 2 || s.height < 2 || (s.width & 1) || (s.height & 1) || s.framesPerSecond <= 0 ||
      s.averageBitrate <= 0 || s.keyFrameInterval <= 0)
    return nullptr;

  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return nullptr;
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_NV12;
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_fps_num = static_cast<std::uint32_t>(s.framesPerSecond);
  p.i_fps_den = 1;
  p.b_vfr_input = 0;
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  // A fixed thread count keeps the slice layout the same on every machine class we ship to;
  // zerolatency threads by slices, so this is also the number of slices per frame.
  int threads = s.threads;
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
  p.i_threads = threads;
  p.b_sliced_threads = 1;
  // Key frames exactly every keyFrameInterval frames: no scene cuts, no intra refresh.
  p.i_keyint_max = s.keyFrameInterval;
  p.i_keyint_min = s.keyFrameInterval;
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  int kbps = static_cast<int>(std::clamp<std::int64_t>(s.averageBitrate / 1000, 1, 2'000'000));
  p.rc.i_bitrate = kbps;
  // A one-second buffer at the average rate bounds the bursts a live link has to absorb.
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  if (x264_param_apply_profile(&p, "baseline") < 0) return nullptr;

  std::unique_ptr<X264Session> session(new X264Session());
  session->encoder_ = x264_encoder_open(&p);
  if (!session->encoder_) return nullptr;
  session->width_ = s.width;
  session->height_ = s.height;

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(session->encoder_, &nals, &count) < 0) return nullptr;
  for (int i = 0; i < count; ++i) {
    // The SEI here only names the encoder build; decoders need just SPS and PPS.
    if (nals[i].i_type == NAL_SPS) session->sps_ = rawNAL(nals[i]);
    if (nals[i].i_type == NAL_PPS) session->pps_ = rawNAL(nals[i]);
  }
  if (session->sps_.empty() || session->pps_.empty()) return nullptr;
  return session;
}

X264Session::~X264Session() {
  if (encoder_) x264_encoder_close(encoder_);
}

bool X264Session::collect(int size, void* nalsPointer, int count, void* picturePointer, std::vector<Output>& out) {
  if (size <= 0 || count <= 0) return false;
  auto* nals = static_cast<x264_nal_t*>(nalsPointer);
  auto* picture = static_cast<x264_picture_t*>(picturePointer);
  Output o;
  // The payloads of one call are contiguous in libx264's buffer.
  o.accessUnit.assign(nals[0].p_payload, nals[0].p_payload + size);
  o.isKeyFrame = picture->b_keyframe != 0;
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](auto& e) { return e.first == picture->i_pts; });
  if (it != pending_.end()) {
    o.presentationTimeNanoseconds = it->second;
    pending_.erase(pending_.begin(), it + 1);
  }
  out.push_back(std::move(o));
  return true;
}

std::vector<X264Session::Output> X264Session::encode(const PixelBuffer& frame, std::int64_t pts, bool keyFrame) {
  std::vector<Output> out;
  if (frame.width() != width_ || frame.height() != height_) return out;
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = const_cast<std::uint8_t*>(frame.luma());
  in.img.i_stride[0] = frame.lumaStride();
  in.img.plane[1] = const_cast<std::uint8_t*>(frame.chroma());
  in.img.i_stride[1] = frame.chromaStride();
  in.i_pts = nextIndex_++;
  if (keyFrame) in.i_type = X264_TYPE_IDR;
  pending_.emplace_back(in.i_pts, pts);
  x264_picture_t pictureOut;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_encode(encoder_, &nals, &count, &in, &pictureOut);
  if (size < 0) {
    pending_.pop_back();
    return out;
  }
  collect(size, nals, count, &pictureOut, out);
  return out;
}

bool X264Session::setBitrate(std::int64_t bitsPerSecond) {
  if (bitsPerSecond <= 0) return false;
  x264_param_t p;
  x264_encoder_parameters(encoder_, &p);
  int kbps = static_cast<int>(std::clamp<std::int64_t>(bitsPerSecond / 1000, 1, 2'000'000));
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;
  return x264_encoder_reconfig(encoder_, &p) >= 0;
}

std::vector<X264Session::Output> X264Session::flush() {
  std::vector<Output> out;
  // Bounded: libx264 holds at most its lookahead and thread queue.
  for (int guard = 0; guard < 256 && x264_encoder_delayed_frames(encoder_) > 0; ++guard) {
    x264_picture_t pictureOut;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &pictureOut);
    if (size < 0) break;
    collect(size, nals, count, &pictureOut, out);
  }
  return out;
}

}  // namespace tessary
