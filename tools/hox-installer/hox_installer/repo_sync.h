#pragma once
// The service package sync: every service package of the device configuration fetched
// from the package repositories into {root}/repo_store.
#include "quil_base/base/error.h"

namespace hox_installer {

class RepoDownloader {
 public:
  static quil_base::Result<void> sync();
};

}  // namespace hox_installer
