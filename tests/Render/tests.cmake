# The renderer's tests run once more with the hidden-window context forced in place of the pixel
# buffer the probe picks under Xvfb, so both context kinds pass the same checks.
gtest_discover_tests(${VANTREL_TEST_TARGET} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     TEST_PREFIX "${dir}.HiddenWindow."
                     PROPERTIES ${VANTREL_TEST_PROPERTIES} ENVIRONMENT "VANTREL_TEST_CONTEXT_KIND=2")
