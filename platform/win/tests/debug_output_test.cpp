// platform/win/tests/debug_output_test.cpp - debugger output sink

#include "platform/win/debug_output.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(DebugOutput, GoesToTheInstalledSinkUnchanged) {
  platform::win::DebugOutputRecorder recorder;
  platform::win::setDebugOutputSink(&recorder);
  OutputDebugStringA("one\n");
  OutputDebugStringA("two, no newline");
  OutputDebugStringA(nullptr);
  OutputDebugStringA("");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j)
        OutputDebugStringA("x");
    });
  for (auto &t : threads)
    t.join();
  platform::win::setDebugOutputSink(nullptr);

  const auto texts = recorder.texts();
  ASSERT_EQ(texts.size(), 3u + 400u);
  EXPECT_EQ(texts[0], "one\n");
  EXPECT_EQ(texts[1], "two, no newline");
  EXPECT_EQ(texts[2], "");
  EXPECT_EQ(recorder.joined().substr(0, 19), "one\ntwo, no newline");
}

TEST(DebugOutput, DefaultAppendsToStderr) {
  testing::internal::CaptureStderr();
  OutputDebugStringA("plain text");
  OutputDebugStringA(" more\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain text more\n");
}
