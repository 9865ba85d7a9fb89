# The test command's stages, shared by tools/run-tests.sh and tools/shake-tests.sh
# (sourced, from the repository's top folder): each stage's build folder, how it is
# configured, and the environment its suites run in.
#   build  the normal build and every Linux suite
#   asan   the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan   the download suites and the program's end under ThreadSanitizer
#   wine   the Windows build's suites and whole runs under Wine

lw_stages=(build asan tsan wine)
# The sanitizers' options quote their paths: the checkout's may hold a space.

# Tests talk to servers on 127.0.0.1 only; a proxy from the environment must not
# intercept them. Widget suites run on the offscreen platform.
export QT_QPA_PLATFORM=offscreen
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

lw_stage_title() { # <stage>
  case $1 in
    build) echo "build and test" ;;
    asan) echo "AddressSanitizer and UndefinedBehaviorSanitizer" ;;
    tsan) echo "ThreadSanitizer (download, and the program's end while threads run)" ;;
    wine) echo "Windows: LWScriptInstaller.exe cross-built with MinGW-w64, tested under Wine" ;;
  esac
}

lw_stage_dir() { # <stage>
  case $1 in
    build) echo build ;;
    asan) echo build-asan ;;
    tsan) echo build-tsan ;;
    wine) echo build-win ;;
  esac
}

# Configures and builds the stage's folder.
lw_stage_build() { # <stage> <jobs>
  local dir
  dir=$(lw_stage_dir "$1")
  case $1 in
    build) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null ;;
    asan) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLW_SANITIZE=ON \
      -DLW_BUILD_BENCH=OFF >/dev/null ;;
    tsan) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLW_TSAN=ON -DLW_BUILD_BENCH=OFF \
      -DLW_TEST_FILTER='^(http|download|wizard|driver|lifecycle)$' >/dev/null ;;
    wine) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null ;;
  esac
  cmake --build "$dir" -j "$2"
}

# Runs the stage's suites in the stage's environment with ctest and <ctest args>.
# LW_CTEST, when set, names another runner that takes ctest's arguments
# (tools/shake-tests.sh runs the suites from another working folder with it).
lw_stage_run() { # <stage> [<ctest args...>]
  local stage=$1 dir
  shift
  dir=$(lw_stage_dir "$stage")
  local args=(--output-on-failure --timeout 900 "$@")
  case $stage in
    build) ${LW_CTEST:-ctest} --test-dir "$dir" "${args[@]}" ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        LSAN_OPTIONS="suppressions='$PWD/tests/lsan.supp':print_suppressions=0" \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ${LW_CTEST:-ctest} --test-dir "$dir" "${args[@]}" ;;
    tsan)
      # Only these suites were built with the filter above.
      TSAN_OPTIONS="halt_on_error=1 suppressions='$PWD/tests/tsan.supp'" \
        ${LW_CTEST:-ctest} --test-dir "$dir" "${args[@]}" -R '^(http|download|wizard|lifecycle)' ;;
    wine) bash tools/run-wine-tests.sh "$dir" "${args[@]}" ;;
  esac
}
