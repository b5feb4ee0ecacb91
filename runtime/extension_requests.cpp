#include "extension_requests.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "json_output.h"

namespace runtime::ExtensionRequests {

namespace {

// One finishing call ends a request; the main thread waits for it.
class Latch {
 public:
  void open(int status) {
    {
      std::lock_guard lock(mutex_);
      status_ = status;
      open_ = true;
    }
    opened_.notify_all();
  }
  int wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    return status_;
  }

 private:
  std::mutex mutex_;  // guards open_ and status_
  std::condition_variable opened_;
  bool open_ = false;
  int status_ = 1;
};

int finish(JsonOutput& out, int status) {
  out.appendText("\n");
  out.flush();
  return out.failed() ? 1 : status;
}

int refused(const platform::Error& error) {
  JsonOutput out;
  out.json().beginObject().key("error");
  writeError(out.json(), error);
  out.json().endObject();
  return finish(out, 1);
}

// Writes every observer call as it is made, as one element of "calls"; the
// finishing call closes the document and opens the latch. The observer calls
// of one request come one after another from its task, so the output needs no
// lock of its own; the latch hands it back to the main thread.
class RecordingObserver final : public platform::EnumerationObserver, public platform::ChangeObserver {
 public:
  RecordingObserver() { out_.json().beginObject().key("calls").beginArray(); }

  int wait() { return latch_.wait(); }

  void didEnumerateItems(platform::ItemList items) override { writeItems("didEnumerateItems", items); }
  void didUpdateItems(platform::ItemList items) override { writeItems("didUpdateItems", items); }

  void didDeleteItemsWithIdentifiers(std::vector<platform::ItemIdentifier> identifiers) override {
    auto& w = out_.json();
    w.beginObject().key("didDeleteItemsWithIdentifiers").beginArray();
    for (const auto& identifier : identifiers) {
      w.string(identifier.rawValue);
      out_.flushIfLarge();
    }
    w.endArray().endObject();
  }

  void finishEnumeratingUpToPage(std::optional<platform::EnumerationPage> nextPage) override {
    auto& w = out_.json();
    w.beginObject().key("finishEnumeratingUpToPage");
    if (nextPage)
      w.string(nextPage->bytes);
    else
      w.null();
    w.endObject();
    close(0);
  }

  void finishEnumeratingChangesUpToSyncAnchor(platform::SyncAnchor anchor, bool moreComing) override {
    auto& w = out_.json();
    w.beginObject().key("finishEnumeratingChangesUpToSyncAnchor");
    writeAnchor(w, anchor);
    w.key("moreComing").boolean(moreComing);
    w.endObject();
    close(0);
  }

  void finishEnumeratingWithError(platform::Error error) override {
    auto& w = out_.json();
    w.beginObject().key("finishEnumeratingWithError");
    writeError(w, error);
    w.endObject();
    close(1);
  }

 private:
  void writeItems(const char* call, const platform::ItemList& items) {
    auto& w = out_.json();
    w.beginObject().key(call).beginArray();
    for (const auto& item : items) {
      writeItem(w, *item);
      out_.flushIfLarge();
    }
    w.endArray().endObject();
  }

  void close(int status) {
    out_.json().endArray().endObject();
    latch_.open(finish(out_, status));
  }

  JsonOutput out_;
  Latch latch_;
};

}  // namespace

int item(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& identifier) {
  auto latch = std::make_shared<Latch>();
  extension.item(identifier, {},
                 [latch](std::shared_ptr<const platform::FileProviderItem> item, std::optional<platform::Error> error) {
                   if (error || !item) return latch->open(refused(error.value_or(platform::Error())));
                   JsonOutput out;
                   out.json().beginObject().key("item");
                   writeItem(out.json(), *item);
                   out.json().endObject();
                   latch->open(finish(out, 0));
                 });
  return latch->wait();
}

int fetch(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& identifier,
          const std::optional<std::string>& version) {
  std::optional<platform::ItemVersion> requested;
  if (version) requested = platform::ItemVersion{*version, {}};
  auto latch = std::make_shared<Latch>();
  extension.fetchContents(
      identifier, requested, {},
      [latch](std::optional<std::string> url, std::shared_ptr<const platform::FileProviderItem> item,
              std::optional<platform::Error> error) {
        if (error || !url || !item) return latch->open(refused(error.value_or(platform::Error())));
        JsonOutput out;
        out.json().beginObject().key("url").string(*url).key("item");
        writeItem(out.json(), *item);
        out.json().endObject();
        latch->open(finish(out, 0));
      });
  return latch->wait();
}

int enumerate(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& container,
              const platform::EnumerationPage& page) {
  auto enumerator = extension.enumerator(container, {});
  if (!enumerator) return refused(enumerator.error());
  auto observer = std::make_shared<RecordingObserver>();
  (*enumerator)->enumerateItems(observer, page);
  return observer->wait();
}

int changes(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& container,
            const platform::SyncAnchor& anchor) {
  auto enumerator = extension.enumerator(container, {});
  if (!enumerator) return refused(enumerator.error());
  auto observer = std::make_shared<RecordingObserver>();
  (*enumerator)->enumerateChanges(observer, anchor);
  return observer->wait();
}

int anchor(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& container) {
  auto enumerator = extension.enumerator(container, {});
  if (!enumerator) return refused(enumerator.error());
  auto latch = std::make_shared<Latch>();
  (*enumerator)->currentSyncAnchor([latch](std::optional<platform::SyncAnchor> anchor) {
    JsonOutput out;
    out.json().beginObject().key("anchor");
    if (anchor)
      writeAnchor(out.json(), *anchor);
    else
      out.json().null();
    out.json().endObject();
    latch->open(finish(out, 0));
  });
  return latch->wait();
}

}  // namespace runtime::ExtensionRequests
