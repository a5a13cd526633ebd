tarvel_test(drive_callbacks_listing_volume_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ListingTest.cpp ${CMAKE_CURRENT_LIST_DIR}/MoveTest.cpp ${CMAKE_CURRENT_LIST_DIR}/VolumeTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DeleteRenameFlowTest.cpp ${CMAKE_CURRENT_LIST_DIR}/../box/BoxOracle.cpp
  LIBS drive_callbacks OpenSSL::Crypto)
