// Runs the current test again in a child process with a session bus of its own, so tests of the
// Secret Service never touch the user's keyring and never change this process's environment.
//
//   TEST(X, Y) {
//       if (!testing::insidePrivateSession()) {
//           testing::rerunInPrivateSession(testing::PrivateSession::keyring);
//           return;
//       }
//       ...  // runs in the child, under the chosen session
//   }
//
// The child runs only the calling test (--gtest_filter), in a private home folder, and its
// failures fail the calling test. A missing program (dbus-run-session, gnome-keyring-daemon) is a
// failure that says how to install it, never a skip.
//
// Thread rule: call from the test's own thread.
#pragma once

namespace corvane::testing {

enum class PrivateSession {
    // A private session bus with a gnome-keyring daemon unlocked by an empty password.
    keyring,
    // A private session bus on which nothing owns or can start the Secret Service.
    busWithoutSecretService,
    // A session bus address on which nothing listens, and no display to start one from.
    noBus,
};

// True in the child that rerunInPrivateSession() started.
bool insidePrivateSession();

// Runs the calling test again inside `session` and adds a failure unless it passes there.
void rerunInPrivateSession(PrivateSession session);

}  // namespace corvane::testing
