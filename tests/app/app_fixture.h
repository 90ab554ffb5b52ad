// An App around a core over files in a temporary folder, or around a core
// that could not be opened.
#pragma once

#include <gtest/gtest.h>

#include "app/app.h"
#include "support/temp_dir.h"

namespace apptest {

inline std::shared_ptr<connectapp::Core> OpenCore(const support::TempDir& dir,
                                                  std::shared_ptr<credentials::Store> secrets = nullptr) {
  auto store = profiles::Store::Open((dir / "profiles.json").string());
  EXPECT_TRUE(store);
  auto hosts = sshclient::NewHostKeyStore((dir / "known_hosts").string(), {});
  EXPECT_TRUE(hosts);
  if (!store || !hosts) return nullptr;
  return connectapp::Core::New(std::move(*store), std::move(secrets), std::move(*hosts));
}

}  // namespace apptest
