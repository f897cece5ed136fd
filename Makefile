# Convenience wrappers; the README's two commands are the reference.
.PHONY: all build test run
all: build
build:
	cmake -S . -B build -G Ninja && cmake --build build
test:
	bash scripts/test
run:
	bash scripts/run
