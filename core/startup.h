// Library start-up and shutdown: one object builds the process-wide values in a fixed order and tears
// them down in reverse. The core's steps come first; the modules above add theirs (descriptors, cipher
// cache, result formatters, service factories) before Start. Nothing is built by static constructors.
// Start and Shutdown run on one thread, before any other thread uses the library and after the last.
#pragma once

#include <QStringList>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/dataobject.h"

class LibraryStartup {
 public:
  struct Step {
    std::string name;
    std::function<void()> start;
    std::function<void()> stop;
  };

  LibraryStartup();
  LibraryStartup(const LibraryStartup&) = delete;
  LibraryStartup& operator=(const LibraryStartup&) = delete;
  ~LibraryStartup();

  // Appends a step; ignored once started.
  void Add(Step step);
  // Runs every step's start once, in order. When one throws, the steps already started are stopped in
  // reverse and the exception goes on.
  void Start();
  // Runs the stop of every started step once, in reverse order.
  void Shutdown();

  std::vector<std::string> StepNames() const;

 private:
  std::vector<Step> steps_;
  std::size_t started_ = 0;
  bool ran_ = false;
};

// The WinNT-to-LDAP bind-string cache of the scope objects; null outside start-up and shutdown.
struct BindStringCache {
  std::mutex lock;
  QStringList list;
};
BindStringCache* GetBindStringCache();

// The default shared-user account and root service-group records; empty bags outside start-up.
CoreObjects::ODataObject GetDefaultAccountRecord();
CoreObjects::ODataObject GetDefaultRootGroupRecord();
