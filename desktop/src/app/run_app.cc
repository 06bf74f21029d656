/*
 * Starts the program in a fixed order and turns each failure on the way into a message on standard
 * error and one fatal exit code. The context comes first because its identifier names both the
 * single-instance guard and the data directories. The guard is taken before GTK starts, so a
 * second start hands over without opening the display. Only then is the shell built, given its
 * windows and its set-up, and run until an exit is requested.
 */
#include "desktop/src/app/run_app.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "desktop/src/app/shell.h"
#include "desktop/src/update/install.h"
#include "platform/desktop/single_instance.h"

namespace tamrik {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFatalExit = 101;

// Shared by RunApp and the building thread. The result stays empty until the build returns, so an
// exception leaves it empty and sets the flag instead.
struct ContextJob {
  AssetStore assets;
  std::optional<quorlane::Result<AppContext>> result;
  bool panicked = false;
};

// The context holds large tables; it is built on a thread with a big stack.
bool BuildContextOnThread(ContextJob& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool started =
      pthread_attr_setstacksize(&attr, kContextStack) == 0 && pthread_create(
                                                                  &thread, &attr,
                                                                  [](void* arg) -> void* {
                                                                    auto* job = static_cast<ContextJob*>(arg);
                                                                    // An exception that left a thread's start routine
                                                                    // would end the process, so it is turned into a flag
                                                                    // that RunApp reports.
                                                                    try {
                                                                      job->result.emplace(BuildAppContext(job->assets));
                                                                    } catch (const std::exception&) {
                                                                      job->panicked = true;
                                                                    }
                                                                    return nullptr;
                                                                  },
                                                                  &job) == 0;
  pthread_attr_destroy(&attr);
  // The job lives on the caller's stack and the thread writes to it, so the thread must be over
  // before this returns; the join also makes its writes visible to the caller.
  if (started) pthread_join(thread, nullptr);
  return started;
}

// Gives an empty string when the directory cannot be read or its path does not fit the buffer.
std::string CurrentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

}  // namespace

int RunApp(int argc, char** argv, std::span<const EmbeddedAsset> assets) {
  ContextJob job{AssetStore(assets), std::nullopt, false};
  if (!BuildContextOnThread(job)) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return kFatalExit;
  }
  if (job.panicked || !job.result || !job.result->ok()) {
    std::fprintf(stderr, "the generated context panicked during creation%s%s\n",
                 job.result && !job.result->ok() ? ": " : "",
                 job.result && !job.result->ok() ? job.result->error().Text().c_str() : "");
    return kFatalExit;
  }
  AppContext context = std::move(*job.result).value();

  // Copied before gtk_init_check, which may remove the options GTK handles from argv. The program
  // name is skipped, and an argc of 0 gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto guard = SingleInstance::Acquire(context.config.identifier, args, CurrentDirectory());
  if (!guard.ok()) {
    std::fprintf(stderr, "error while running the application: %s\n", guard.error().Text().c_str());
    return kFatalExit;
  }
  if (!*guard) return 0;  // handed over to the running instance

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running the application: cannot open the display\n");
    return kFatalExit;
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // Both paths must be made before the context is moved into the shell, since they read its
  // identifier.
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + context.config.identifier;
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context.config.identifier;
  Shell shell(std::move(context), data_dir, cache_dir);
  shell.CreateWindows();
  // An installed update replaces this program's file and starts it with the
  // same arguments; the new process must be able to take the guard.
  SingleInstance* instance = guard->get();
  shell.SetInstallTarget({RunningExecutable(), args, [instance] { instance->ReleaseLock(); }});
  (*guard)->Listen([&shell](std::vector<std::string>, std::string) { shell.ShowMainWindow(); });
  if (quorlane::Error err = shell.Setup()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", err.Text().c_str());
    return kFatalExit;
  }
  return shell.Run();
}

}  // namespace tamrik
