// The upload route: form checks, file names, statuses of refused files,
// the temporary copy removed on every path, and the capture event.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "routes_fixture.h"
#include "store/activity_events.h"

namespace quelo::testing {
namespace {

using json::Json;

// Posts multipart forms to the upload route and checks the answer, the stored item, its media file
// and the folder for temporary files. Upload takes a request from the fixture and replaces its
// Content-Type and body; the default boundary has to match the one Form::Body writes. Capture
// events are shared by the whole process, so a test that subscribes also unsubscribes right after
// the request, before its checks.
class UploadRouteTest : public RoutesTest {
 protected:
  ApiResponse Upload(const Form& form, std::string content_type = "multipart/form-data; boundary=b0undary") {
    ApiRequest request = Request("POST", "/api/upload");
    request.Headers["Content-Type"] = std::move(content_type);
    request.Body = form.Body();
    return Send(request);
  }
};

TEST_F(UploadRouteTest, RefusesAFormWithNothingAndABodyThatIsNoForm) {
  // Whitespace alone counts as no content, the same as a form with no fields.
  EXPECT_EQ(ErrorOf(Upload(Form{" \n ", std::nullopt, ""})), api::kNothingToUploadMessage);
  EXPECT_EQ(ErrorOf(Upload(Form{std::nullopt, std::nullopt, ""})), api::kNothingToUploadMessage);
  // The body is a well-formed form here; the Content-Type alone makes the route refuse it, with a
  // different message from that of an empty form.
  const ApiResponse not_form = Upload(Form{"text", std::nullopt, ""}, "text/plain");
  EXPECT_EQ(not_form.StatusCode, 400);
  EXPECT_EQ(ErrorOf(not_form), api::kInvalidUploadMessage);
  EXPECT_EQ(items_->CountItems(), 0);
}

TEST_F(UploadRouteTest, AcceptsANoteAndRaisesTheCaptureEvent) {
  std::vector<std::pair<std::string, std::string>> raised;
  const uint64_t subscription = ActivityEvents::CaptureStarted.Subscribe(
      [&raised](const std::string& title, const std::string& id) { raised.emplace_back(title, id); });
  const ApiResponse response = Upload(Form{"Buy bread tomorrow", std::nullopt, ""});
  // Comes before the ASSERT, which returns from the test on failure and would leave a listener
  // holding a reference to the destroyed vector.
  ActivityEvents::CaptureStarted.Unsubscribe(subscription);

  ASSERT_EQ(response.StatusCode, 202) << response.Body;
  const Json body = BodyJson(response);
  EXPECT_EQ(body["status"], api::kAcceptedStatus);
  EXPECT_EQ(body["kind"], CaptureService::ImportedStatus);
  const auto item = items_->GetById(body["id"].get<std::string>());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Content, "Buy bread tomorrow");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].second, item->Id);
}

TEST_F(UploadRouteTest, KeepsOnlyTheLastElementOfAFileName) {
  // Slash and backslash both separate elements, and the control character is dropped, so the four
  // names end up as a.png.
  for (const std::string name : {"../../a.png", "C:\\x\\a.png", "/abs/a.png", "a\x01.png"}) {
    const ApiResponse response = Upload(Form{std::nullopt, name, PngBytes()});
    ASSERT_EQ(response.StatusCode, 202) << name << response.Body;
    const auto item = items_->GetById(BodyJson(response)["id"].get<std::string>());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->FileName, "a.png") << name;
    EXPECT_EQ(item->ContentType, "image/png");
    // MediaPath is relative to the media directory.
    EXPECT_TRUE(files::Exists(files::Join(MediaDir(), *item->MediaPath)));
  }
  // Nothing usable is left of these names, so the upload is accepted under the default name
  // instead of being refused.
  for (const std::string name : {"", "..", "dir/"}) {
    const ApiResponse response = Upload(Form{std::nullopt, name, PngBytes()});
    ASSERT_EQ(response.StatusCode, 202) << name;
    EXPECT_EQ(items_->GetById(BodyJson(response)["id"].get<std::string>())->FileName, api::kDefaultUploadName);
  }
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(UploadRouteTest, RefusedFilesGetTheirStatusAndLeaveNoTemporaryFile) {
  // 13 MiB is over the 12 MiB limit and is 413 despite its PNG signature. The plain text is long
  // enough to be judged an unsupported format, while the four bytes of GIF8 are too few; both are
  // 415, with different messages.
  struct {
    std::string bytes;
    int status;
    std::string_view message;
  } cases[] = {
      {PngBytes(13 * 1024 * 1024), 413, CaptureService::FileTooLargeText},
      {"plain text, not an image", 415, ImageFormat::UnsupportedFormatText},
      {"GIF8", 415, ImageFormat::TooShortImageText},
  };
  for (const auto& c : cases) {
    // A note goes along with the file, so the count of zero below shows that a refused file takes
    // its note with it.
    const ApiResponse response = Upload(Form{"with a note", "big.png", c.bytes});
    EXPECT_EQ(response.StatusCode, c.status);
    EXPECT_EQ(ErrorOf(response), c.message);
    EXPECT_TRUE(TempEntries().empty()) << c.status;
  }
  // Has to run before the accepted upload below, which stores an item.
  EXPECT_EQ(items_->CountItems(), 0);
  // 12 MiB exactly is accepted.
  EXPECT_EQ(Upload(Form{std::nullopt, "max.png", PngBytes(CaptureService::MaxUploadBytes)}).StatusCode, 202);
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(UploadRouteTest, TemporaryCopyIsGoneAfterALateFailure) {
  // A listener that fails after the item exists: the request ends with the
  // pipeline's 500, and the temporary copy is still removed.
  const uint64_t subscription = ActivityEvents::CaptureStarted.Subscribe([&](const std::string&, const std::string&) {
    throw std::runtime_error("listener failed");
  });
  const ApiResponse response = Upload(Form{std::nullopt, "a.png", PngBytes()});
  // Reached because HandleRequest turns the exception into an answer instead of letting it
  // through.
  ActivityEvents::CaptureStarted.Unsubscribe(subscription);
  EXPECT_EQ(response.StatusCode, 500);
  // The item saved before the event is kept, not rolled back.
  EXPECT_EQ(items_->CountItems(), 1);
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(UploadRouteTest, ConcurrentUploadsOfOneNameUseTheirOwnFiles) {
  std::vector<std::thread> threads;
  // Atomic because the four threads increment it without a lock.
  std::atomic<int> accepted{0};
  for (int i = 0; i < 4; ++i) {
    // i is copied, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // Lengths 64 to 67 mark the uploads, so their stored files can be told apart.
      std::string bytes = PngBytes(64 + i);
      if (Upload(Form{std::nullopt, "same.png", bytes}).StatusCode == 202) ++accepted;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(items_->CountItems(), 4);
  // Two uploads writing to one file would leave fewer than four distinct sizes.
  std::set<std::size_t> sizes;
  for (const MemoryItem& item : items_->ListAll()) {
    sizes.insert(files::Read(files::Join(MediaDir(), *item.MediaPath))->size());
  }
  EXPECT_EQ(sizes, (std::set<std::size_t>{64, 65, 66, 67}));
  EXPECT_TRUE(TempEntries().empty());
}

}  // namespace
}  // namespace quelo::testing
