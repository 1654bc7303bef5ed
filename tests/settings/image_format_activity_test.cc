/*
 * Checks image format detection from leading bytes, and the delivery of activity events to
 * subscribers. Detection is tested against real files written by convert and judged by the file
 * tool, then against hand-built headers with near misses, then for length and buffer ownership.
 * The event test subscribes to static ActivityEvents members with handlers that refer to its
 * locals, so it has to unsubscribe before it returns.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "store/activity_events.h"
#include "store/image_format.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo {
namespace {

// Captures standard output only and drops the exit status, so a caller that needs the status must
// echo it. A failed popen gives the same empty string as a silent command. Trailing newlines and
// spaces go, which lets "0\n" compare equal to "0".
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Pads with filler but never cuts. The default of 12 gets short signatures past the length check,
// so {0x42, 0x4D} becomes two signature bytes and ten fillers.
std::string Bytes(std::initializer_list<int> values, std::size_t pad_to = 12) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  while (out.size() < pad_to) out.push_back('\x07');
  return out;
}

TEST(ImageFormatTest, AgreesWithFileOnRealImages) {
  testing::TempDir tmp;
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"bmp", ".bmp"}, {"gif", ".gif"}, {"webp", ".webp"}, {"png", ".png"}, {"jpg", ".jpg"}};
  for (const auto& [suffix, extension] : formats) {
    SCOPED_TRACE(suffix);
    const std::string path = tmp.File("image." + suffix);
    // Messages from convert land before the echoed status, so even a warning makes the result
    // differ from "0". The fatal assertion stops the test before a missing file is dereferenced
    // below.
    ASSERT_EQ(RunCommand("convert -size 3x2 xc:'#3366cc' " + path + " 2>&1; echo $?"), "0");
    const ImageInfo info = ImageFormat::Detect(*files::Read(path));
    EXPECT_EQ(info.MimeType, RunCommand("file -b --mime-type " + path));
    EXPECT_EQ(info.Extension, extension);
  }
}

TEST(ImageFormatTest, SignatureTable) {
  struct Case {
    std::string bytes;
    std::string mime_type;  // empty: refused with UnsupportedFormatText
  };
  const std::vector<Case> cases = {
      {Bytes({0x42, 0x4D}), "image/bmp"},
      {Bytes({'G', 'I', 'F'}), "image/gif"},
      {Bytes({'G', 'I', 'G'}), ""},
      {Bytes({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'}), "image/webp"},
      {Bytes({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}), ""},
      {Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), "image/png"},
      {Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x00}), ""},
      {Bytes({0xFF, 0xD8, 0xFF}), "image/jpeg"},
      {Bytes({0xFF, 0xD8, 0x00}), ""},
      {Bytes({0x00}), ""},
      {Bytes({'%', 'P', 'D', 'F'}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    if (c.mime_type.empty()) {
      try {
        // The case is const, so a temporary copy gives Detect a buffer it can take over.
        ImageFormat::Detect(std::string(c.bytes));
        ADD_FAILURE() << "accepted";
      } catch (const UnsupportedImageError& e) {
        // Both refusals use the same exception type; the text shows that the signature failed and
        // not the length.
        EXPECT_EQ(e.what(), ImageFormat::UnsupportedFormatText);
      }
    } else {
      EXPECT_EQ(ImageFormat::Detect(std::string(c.bytes)).MimeType, c.mime_type);
    }
  }
}

TEST(ImageFormatTest, ShortInputIsRefusedAndTheBytesAreTakenOverNotCopied) {
  // The PNG signature is complete after 8 bytes; with 3 fillers the total of 11 is refused for its
  // length alone.
  std::string png_start = Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 11);
  try {
    ImageFormat::Detect(std::move(png_start));
    ADD_FAILURE() << "accepted";
  } catch (const UnsupportedImageError& e) {
    EXPECT_EQ(e.what(), ImageFormat::TooShortImageText);
  }
  EXPECT_EQ(png_start.size(), 11u);  // a refused buffer stays with the caller

  // 65536 bytes force heap storage. A short string may live inside the string object, where even a
  // move changes the data address.
  std::string big = Bytes({0xFF, 0xD8, 0xFF}, 1 << 16);
  const char* data = big.data();
  const ImageInfo info = ImageFormat::Detect(std::move(big));
  EXPECT_EQ(info.Bytes.data(), data);
  EXPECT_EQ(info.Bytes.size(), 1u << 16);
}

TEST(ActivityEventsTest, RaisesInSubscriptionOrderAndStopsAtAThrowingHandler) {
  ActivityEvents::RaiseCaptureStarted("nobody listens", "id-0");  // no subscriber: nothing happens

  std::vector<std::string> calls;
  const auto first = ActivityEvents::CaptureStarted.Subscribe(
      [&](const std::string& title, const std::string& id) { calls.push_back("1:" + title + "/" + id); });
  const auto second = ActivityEvents::CaptureStarted.Subscribe(
      [&](const std::string& title, const std::string& id) { calls.push_back("2:" + title + "/" + id); });
  ActivityEvents::RaiseCaptureStarted("Title", "id-1");
  EXPECT_EQ(calls, (std::vector<std::string>{"1:Title/id-1", "2:Title/id-1"}));

  // Subscribed before the flag-setting handler, since only a later handler can show that the
  // exception ended delivery.
  const auto thrower = ActivityEvents::StatusChanged.Subscribe(
      [](bool, const std::string&) { throw std::runtime_error("handler failed"); });
  bool later_called = false;
  const auto later = ActivityEvents::StatusChanged.Subscribe([&](bool, const std::string&) { later_called = true; });
  EXPECT_THROW(ActivityEvents::RaiseStatusChanged(true, "on"), std::runtime_error);
  EXPECT_FALSE(later_called);

  ActivityEvents::CaptureStarted.Unsubscribe(first);
  ActivityEvents::CaptureStarted.Unsubscribe(second);
  ActivityEvents::StatusChanged.Unsubscribe(thrower);
  ActivityEvents::StatusChanged.Unsubscribe(later);
  EXPECT_FALSE(ActivityEvents::CaptureStarted.HasSubscribers());
}

}  // namespace
}  // namespace quelo
