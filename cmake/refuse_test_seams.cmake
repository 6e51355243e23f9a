# CPack's step before it builds a package of a tree configured with
# TARN_TEST_SEAMS=ON: it stops, since what ships carries no test seam.
# scripts/build-packages.sh and `make package-windows` configure trees without them.
message(FATAL_ERROR "This build has the test seams compiled in (TARN_TEST_SEAMS=ON): "
  "packages are made from a tree configured with -DTARN_BUILD_TESTS=OFF -DTARN_TEST_SEAMS=OFF")
