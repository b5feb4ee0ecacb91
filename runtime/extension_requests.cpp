/*
 * Runs single requests against an extension and prints each outcome as a JSON document. The
 * extension answers through callbacks, so a request is started first and the calling thread then
 * blocks on a handoff until the callback has finished the output and delivered the exit status.
 * Listings and changes share one observer that records calls in the order they arrive, while the
 * other requests use a lambda that writes a single result. When no enumerator can be had, the
 * error is printed and nothing is waited for.
 */
#include "extension_requests.h"

#include <memory>

#include "json_output.h"
#include "platform/handoff.h"

namespace runtime::ExtensionRequests {

namespace {

// One finishing call ends a request: it hands the exit status to the main
// thread, which waits for it.
using Done = platform::Handoff<int>;

// Writes every observer call as it is made, as one element of "calls"; the
// finishing call closes the document and hands over the status. The observer calls
// of one request come one after another from its task, so the output needs no
// lock of its own; the handoff gives it back to the main thread.
class RecordingObserver final : public platform::EnumerationObserver, public platform::ChangeObserver {
 public:
  // Leaves the object and its array open, as `{"calls":[`, so each observer method can append an
  // element; `close` supplies the matching ends.
  RecordingObserver() { out_.json().beginObject().key("calls").beginArray(); }

  int wait() { return done_.wait(); }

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

  // One run covers one page. A further page is reported through its token, yet the status is still
  // 0, so the caller must ask again with that token; null marks the end.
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

  // Ends the request even when `moreComing` is true: the next batch needs another run starting
  // from the anchor written here.
  void finishEnumeratingChangesUpToSyncAnchor(platform::SyncAnchor anchor, bool moreComing) override {
    auto& w = out_.json();
    w.beginObject().key("finishEnumeratingChangesUpToSyncAnchor");
    writeAnchor(w, anchor);
    w.key("moreComing").boolean(moreComing);
    w.endObject();
    close(0);
  }

  // Elements recorded before the failure stay in the document, which is still closed properly; the
  // error becomes the last call and the requested status is 1.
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

  // Must run once, after the finishing element is complete. Delivery comes last because it
  // releases the waiting thread, and the status delivered is what `finish` returns, not
  // necessarily the one passed in.
  void close(int status) {
    out_.json().endArray().endObject();
    done_.deliver(out_.finish(status));
  }

  JsonOutput out_;
  Done done_;
};

}  // namespace

int item(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& identifier) {
  // Shared with the callback, so the handoff stays alive while `deliver` is still returning, even
  // if the waiting side has already left this function.
  auto done = std::make_shared<Done>();
  extension.item(identifier, {},
                 [done](std::shared_ptr<const platform::FileProviderItem> item, std::optional<platform::Error> error) {
                   // An answer with neither item nor error is treated as a failure too, printed
                   // with a default error in place of the absent one.
                   if (error || !item) return done->deliver(printError(error.value_or(platform::Error())));
                   JsonOutput out;
                   out.json().beginObject().key("item");
                   writeItem(out.json(), *item);
                   out.json().endObject();
                   done->deliver(out.finish(0));
                 });
  return done->wait();
}

int fetch(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& identifier,
          const std::optional<std::string>& version) {
  std::optional<platform::ItemVersion> requested;
  // The given text fills only the first part of the version, the second staying empty; without a
  // version the request carries nullopt.
  if (version) requested = platform::ItemVersion{*version, {}};
  auto done = std::make_shared<Done>();
  extension.fetchContents(identifier, requested, {},
                          [done](std::optional<std::string> url, std::shared_ptr<const platform::FileProviderItem> item,
                                 std::optional<platform::Error> error) {
                            // Success needs both the file and its item, so an answer with just one
                            // of them is reported as an error.
                            if (error || !url || !item)
                              return done->deliver(printError(error.value_or(platform::Error())));
                            JsonOutput out;
                            out.json().beginObject().key("url").string(*url).key("item");
                            writeItem(out.json(), *item);
                            out.json().endObject();
                            done->deliver(out.finish(0));
                          });
  return done->wait();
}

int enumerate(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& container,
              const platform::EnumerationPage& page) {
  auto enumerator = extension.enumerator(container, {});
  if (!enumerator) return printError(enumerator.error());
  // Created only once an enumerator exists, since constructing it already begins a document that a
  // finishing call has to close.
  auto observer = std::make_shared<RecordingObserver>();
  (*enumerator)->enumerateItems(observer, page);
  return observer->wait();
}

int changes(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& container,
            const platform::SyncAnchor& anchor) {
  auto enumerator = extension.enumerator(container, {});
  if (!enumerator) return printError(enumerator.error());
  // The same observer serves here; its change methods record updates and deletions as separate
  // elements, keeping their order.
  auto observer = std::make_shared<RecordingObserver>();
  (*enumerator)->enumerateChanges(observer, anchor);
  return observer->wait();
}

int anchor(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& container) {
  auto enumerator = extension.enumerator(container, {});
  if (!enumerator) return printError(enumerator.error());
  auto done = std::make_shared<Done>();
  (*enumerator)->currentSyncAnchor([done](std::optional<platform::SyncAnchor> anchor) {
    JsonOutput out;
    out.json().beginObject().key("anchor");
    // Having no anchor is a valid answer, not a failure: it prints `{"anchor":null}` and still
    // asks for status 0.
    if (anchor)
      writeAnchor(out.json(), *anchor);
    else
      out.json().null();
    out.json().endObject();
    done->deliver(out.finish(0));
  });
  return done->wait();
}

}  // namespace runtime::ExtensionRequests
