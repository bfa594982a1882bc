# The two commands: `make run` and `make test`. Both install what is
# missing first, so a fresh Debian 12 machine needs nothing else.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DTESMORA_WERROR=ON
endif

.PHONY: deps build run test clean

deps:
	./tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/tesmoravpn

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$$(nproc)

clean:
	rm -rf $(BUILD_DIR) ui/dist
