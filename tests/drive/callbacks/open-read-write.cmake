# Create, open, cleanup and close; read, write, file information and sizes.
tarvel_test(drive_callbacks_open_test
  SOURCES CreateCallbacksTest.cpp ReadWriteCallbacksTest.cpp ../box/BoxOracle.cpp
  LIBS drive_callbacks OpenSSL::Crypto)
tarvel_test(drive_callbacks_open_threads_test
  SOURCES OpenReadWriteThreadsTest.cpp ../box/BoxOracle.cpp
  LIBS drive_callbacks OpenSSL::Crypto Threads::Threads
  TIMEOUT 120
  LABELS tsan)
