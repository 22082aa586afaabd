"""Tables shared by the tests of velmor._api."""

from gate_order import GATE_ORDER

WITHOUT_FAMILIES = {"enforce_untested_arguments", "enforce_allowed_family", "enforce_compute_section",
                    "enforce_random_structure"}
FAMILY_CHECKS = set(GATE_ORDER) - WITHOUT_FAMILIES
