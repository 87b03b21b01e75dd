# The two set-up commands of the README:
#   make demo   installs what is needed, builds, and runs the main job on the
#               bundled demo server tree
#   make test   installs what is needed, builds with AddressSanitizer and
#               UndefinedBehaviorSanitizer, and runs every test
BUILD ?= build
BUILD_TEST ?= build-test
JOBS ?= $(shell nproc)

.PHONY: deps build build-test demo test bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-test: deps
	@cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_TEST) -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

test: build-test
	@cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_TEST)
