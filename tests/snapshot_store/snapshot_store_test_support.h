/*
 * Common ground for the snapshot store tests: a fixture with a store inside a temporary home, and
 * helpers that build identifier sets and read or write raw file bytes.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>

#include "drive_core/drive_enumeration_snapshot_store.h"
#include "drive_core/drive_support_folder.h"
#include "temp_home.h"

namespace snapshot_test {

using drive_core::DriveEnumerationSnapshotStore;
using drive_core::ItemIdentifierSet;

inline const platform::DomainIdentifier kDomain{"kestro-domain"};

inline ItemIdentifierSet ids(std::initializer_list<std::string> texts) {
  ItemIdentifierSet set;
  for (const auto& text : texts) set.insert(platform::ItemIdentifier{text});
  return set;
}

// Binary mode keeps the bytes exact for comparisons. A missing file reads as an empty string.
inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders first and replaces any earlier content.
inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A store with the default root inside a temporary home folder.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  std::string rootFolder() const { return *drive_core::DriveSupportFolder::directory(false) + "/EnumerationSnapshots"; }
  std::string domainFile(const platform::DomainIdentifier& domain = kDomain) const {
    return rootFolder() + "/" + DriveEnumerationSnapshotStore::snapshotFileName(domain);
  }

  // Declared before the store, so the home is in place when the store is built and is torn down
  // after it.
  TempHome home_;
  DriveEnumerationSnapshotStore store_;
};

}  // namespace snapshot_test
