#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_provider_item.h"
#include "platform/identifiers.h"

namespace platform {

// A page of an item enumeration: opaque bytes chosen by the enumerator, or one
// of the two initial pages the system starts with.
struct EnumerationPage {
  std::string bytes;

  static EnumerationPage initialPageSortedByName() { return {"NSFileProviderInitialPageSortedByName"}; }
  static EnumerationPage initialPageSortedByDate() { return {"NSFileProviderInitialPageSortedByDate"}; }
  bool operator==(const EnumerationPage&) const = default;
};

// Receives the answer to one item enumeration. The enumerator calls
// didEnumerateItems any number of times and then exactly one finishing call
// (finishEnumeratingUpToPage or finishEnumeratingWithError), all from one
// task, one after another. Nothing is called after the finishing call.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void didEnumerateItems(ItemList items) = 0;
  // nextPage absent: the enumeration is complete.
  virtual void finishEnumeratingUpToPage(std::optional<EnumerationPage> nextPage) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

// Receives the answer to one change enumeration: updates and deletions in the
// order the enumerator makes them, then exactly one finishing call, all from
// one task. The anchor of the finishing call comes back with the next request.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void didUpdateItems(ItemList items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

// Answers the system's questions about one container. Each request starts one
// asynchronous task and returns at once; the task keeps the observer (or the
// handler) alive and ends it with exactly one finishing call, even when the
// system has dropped the enumerator meanwhile. Any thread may call.
class FileProviderEnumerator {
 public:
  virtual ~FileProviderEnumerator() = default;
  virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, EnumerationPage startPage) = 0;
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
  // The handler is called exactly once, with the container's current anchor or absent.
  virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
  virtual void invalidate() = 0;
};

}  // namespace platform
