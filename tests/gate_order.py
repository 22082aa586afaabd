"""The order in which the entry object runs the safety package's gate checks."""

GATE_ORDER = [
    "enforce_untested_arguments", "enforce_allowed_family", "enforce_gaussian_hyperstructure",
    "enforce_gamma_hyperstructure", "enforce_gamma_support", "enforce_logistic_hyperstructure",
    "enforce_loglogistic_hyperstructure", "enforce_sn_hyperstructure", "enforce_t_hyperstructure",
    "enforce_beta_hyperstructure", "enforce_scale_usage", "enforce_compute_section", "enforce_exposure_usage",
    "enforce_poisson_exposure", "enforce_nbinomial_exposure", "enforce_binomial_trials",
    "enforce_binomial_quillon", "enforce_multiple_likelihood_response", "enforce_beta_support",
    "enforce_survival_response", "enforce_control_structure", "enforce_random_structure",
    "enforce_poisson_support", "enforce_nbinomial_support", "enforce_binomial_support",
    "enforce_exponential_support", "enforce_lognormal_support", "enforce_weibull_support",
    "enforce_loglogistic_support", "enforce_gaussian_support", "enforce_logistic_support", "enforce_t_support",
    "enforce_sn_support",
]
