# The application's diarization benchmark (run_diarization and the live-session task on one generated hour);
# included from apps/desktop with -DTALIVEN_BUILD_BENCH=ON. It uses the tests' generated model files.
set(KERNELS_TEST_SUPPORT ${PROJECT_SOURCE_DIR}/tessarine-kernels/tests/support)
add_executable(app_diarization_bench ${PROJECT_SOURCE_DIR}/bench/diarization/app_diarization_bench.cpp
               ${KERNELS_TEST_SUPPORT}/onnx_writer.cpp ${KERNELS_TEST_SUPPORT}/segmentation_model.cpp
               ${KERNELS_TEST_SUPPORT}/resnet34_model.cpp)
taliven_program(app_diarization_bench)
target_include_directories(app_diarization_bench PRIVATE ${PROJECT_SOURCE_DIR}/apps/desktop/tests
                           ${PROJECT_SOURCE_DIR}/tessarine-kernels/tests)
target_link_libraries(app_diarization_bench PRIVATE taliven_test_support OpenSSL::Crypto)
target_compile_definitions(app_diarization_bench PRIVATE TALIVEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# A folder each: the test run may start both at once, and one must never read the files the other is writing.
taliven_bench_run(app_diarization_run app_diarization_bench run ${CMAKE_BINARY_DIR}/bench/diarization/run 20)
taliven_bench_run(app_diarization_live app_diarization_bench live ${CMAKE_BINARY_DIR}/bench/diarization/live 20)
