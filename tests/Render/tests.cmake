# The renderer's tests run once as the renderer picks (EGL when DISPLAY is unset, as the suite runs
# them) and once for each X context kind, the pixel buffer the probe picks under Xvfb and the
# hidden window, so every context kind passes the same checks. The X runs carry the label
# "display": scripts/test runs those under Xvfb.
gtest_discover_tests(${VANTREL_TEST_TARGET} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${VANTREL_TEST_DISCOVERY_TIMEOUT}
                     TEST_PREFIX "${dir}.PixelBuffer."
                     PROPERTIES ${VANTREL_TEST_PROPERTIES} LABELS display ENVIRONMENT "VANTREL_TEST_CONTEXT_KIND=1")
gtest_discover_tests(${VANTREL_TEST_TARGET} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${VANTREL_TEST_DISCOVERY_TIMEOUT}
                     TEST_PREFIX "${dir}.HiddenWindow."
                     PROPERTIES ${VANTREL_TEST_PROPERTIES} LABELS display ENVIRONMENT "VANTREL_TEST_CONTEXT_KIND=2")
