# The two commands: `make run` and `make test`. Both install what is
# missing first, so a fresh Debian 12 machine needs nothing else.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DTESMORA_WERROR=ON
endif

.PHONY: deps build run demo test test-sanitize package clean

deps:
	./tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/tesmoravpn

# The whole client against a stand-in service and a real WireGuard peer in
# private network namespaces, on this X display (needs root).
demo: build
	sudo -E ./tools/demo.sh ./$(BUILD_DIR)/tesmoravpn

# CI also runs the native tests under the sanitizers, first, so that the
# run still ends with CTest's summary.
test: package
ifeq ($(CI),true)
	$(MAKE) --no-print-directory test-sanitize
endif
	cd $(BUILD_DIR) && ctest --output-on-failure -j$$(nproc)

# The native tests once more under AddressSanitizer and UBSan (CI runs it).
# No leak check: its exit-time scan crashes now and then while GLib's and the
# runtime's detached threads are still about, and GLib's lifetime caches
# would drown any real report.
test-sanitize: deps
	cmake -S . -B build-sanitize -G Ninja -DTESMORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-sanitize --target native_tests wstunnel_tests
	ASAN_OPTIONS=detect_leaks=0 ./build-sanitize/tests/native_tests --gtest_brief=1
	ASAN_OPTIONS=detect_leaks=0 ./build-sanitize/tests/wstunnel_tests --gtest_brief=1

# The Debian package, in $(BUILD_DIR); the package test installs it.
package: build
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) build-sanitize ui/dist
