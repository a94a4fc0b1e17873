"""Nucleation kinetics on ensembles whose rate, critical size and Zeldovich factor are known: overdamped
Langevin walkers over a cubic barrier (support/langevin.py: the exact mean first-passage time is a double
integral), and Poisson waiting times with a lag."""

from __future__ import annotations

import math

import numpy as np
import pytest

from support.langevin import Barrier, walk
from zelcore.analyses import nucleation as nu


@pytest.mark.parametrize(("height", "critical"), [(8.0, 20.0), (10.0, 20.0), (12.0, 30.0)])
def test_the_fit_of_the_exact_first_passage_curve_gives_the_barrier(height: float, critical: float) -> None:
    """For barriers of 8-12 kT the erf form of tau(n) holds to a few percent: the fit of the exact curve puts
    n* at the top of the barrier, Z at sqrt(|beta G''| / 2 pi) and tau_J on the plateau past it."""
    barrier = Barrier(height, critical)
    sizes = np.arange(1.0, 2 * critical + 1)
    exact = barrier.exact_mfpt(sizes)
    fit = nu.fit_mfpt(nu.MFPTCurve(sizes, exact, (), ()))
    assert fit.critical_size == pytest.approx(critical, rel=0.02)
    assert fit.zeldovich == pytest.approx(barrier.zeldovich, rel=0.04)
    assert fit.tau_j_ps == pytest.approx(exact[-1], rel=0.01)


WALKERS = 500
BARRIER = Barrier(4.0, 6.0)


@pytest.fixture(scope="module")
def walkers() -> list[nu.Run]:
    paths = walk(BARRIER, WALKERS, dt=0.02, every=5, end=2 * BARRIER.critical, seed=1)
    return [nu.Run(f"walker{i}", times, x) for i, (times, x) in enumerate(paths)]


def test_langevin_walkers_give_the_exact_rate_with_honest_errors(walkers: list[nu.Run]) -> None:
    """500 walkers over 4 kT: every method's rate agrees with 1/tau(2 n*) of the exact integral within three
    bootstrap errors, and those errors are the 1/sqrt(runs) spread of exponential waiting times."""
    sizes = np.arange(1.0, 2 * BARRIER.critical + 1)
    expected = nu.PS_PER_NS / BARRIER.exact_mfpt(sizes)[-1]
    result = nu.kinetics(walkers, sizes=sizes, thresholds=(2 * BARRIER.critical,), samples=200, seed=1)
    for key in (("mfpt", "rate_per_ns", None), ("induction", "rate_per_ns", 12.0), ("survival", "rate_per_ns", 12.0)):
        estimate = result.estimates[key]
        assert abs(estimate.value - expected) < 3 * estimate.error, key
        assert estimate.low < expected < estimate.high, key
    relative = result.estimates[("mfpt", "tau_J_ps", None)].error / result.fit.tau_j_ps
    assert relative == pytest.approx(1 / math.sqrt(WALKERS), rel=0.3)
    # the frames are 0.1 apart, so the walkers' quick returns below the barrier top are missed and tau(n) is
    # stretched there: n* and Z come within 10 %, not the 2-4 % of the exact curve
    assert result.fit.critical_size == pytest.approx(BARRIER.critical, rel=0.1)
    assert result.fit.zeldovich == pytest.approx(BARRIER.zeldovich, rel=0.1)
    assert result.curve.left_out == ()


def _poisson_runs(rate_per_ns: float, lag_ps: float, censored: float, runs: int, seed: int) -> list[nu.Run]:
    """Runs that jump from 0 to 50 at lag + an exponential waiting time; the ensemble ends when a fraction
    `censored` of it is still waiting (the rest is right-censored there)."""
    waits = lag_ps + np.random.default_rng(seed).exponential(nu.PS_PER_NS / rate_per_ns, runs)
    end = lag_ps - math.log(censored) * nu.PS_PER_NS / rate_per_ns if censored else waits.max() + 1.0
    return [nu.make_run(f"run{i}", [0.0, wait, end], [0.0, 50.0, 50.0]) if wait < end
            else nu.make_run(f"run{i}", [0.0, end], [0.0, 0.0]) for i, wait in enumerate(waits)]


@pytest.mark.parametrize(("rate", "lag", "censored"), [
    (2.0, 0.0, 0.0),     # every run freezes, no lag
    (2.0, 0.0, 0.3),     # 30 % still liquid at the end: dropping them would overestimate k by 1/(1 - ln 0.3 ...)
    (0.5, 300.0, 0.0),   # a lag before the first nucleus
    (0.5, 300.0, 0.25),
])
def test_poisson_waiting_times_give_their_rate_and_lag(rate: float, lag: float, censored: float) -> None:
    runs = _poisson_runs(rate, lag, censored, 1000, seed=7)
    result = nu.kinetics(runs, sizes=np.arange(1.0, 51.0), thresholds=(50.0,), samples=200, seed=3)
    survival = result.estimates[("survival", "rate_per_ns", 50.0)]
    assert survival.value == pytest.approx(rate, rel=0.06)
    assert abs(survival.value - rate) < 3 * survival.error
    t0 = result.estimates[("survival", "lag_ps", 50.0)]
    assert abs(t0.value - lag) < 3 * t0.error + 0.02 * nu.PS_PER_NS / rate
    induction = result.inductions[0]
    assert (~induction.reached).sum() == pytest.approx(censored * len(runs), abs=3 * math.sqrt(len(runs)))
    if lag == 0:  # the Poisson estimate assumes no lag
        poisson = result.estimates[("induction", "rate_per_ns", 50.0)]
        assert poisson.value == pytest.approx(rate, rel=0.06)
        assert abs(poisson.value - rate) < 3 * poisson.error


def test_the_bootstrap_is_the_same_for_a_seed_and_differs_between_seeds(walkers: list[nu.Run]) -> None:
    runs = walkers[:100]
    first, again, other = (nu.kinetics(runs, thresholds=(12.0,), samples=50, seed=seed) for seed in (5, 5, 6))
    assert first.estimates == again.estimates
    np.testing.assert_array_equal(first.curve_errors, again.curve_errors)
    assert first.estimates[("mfpt", "tau_J_ps", None)].error != other.estimates[("mfpt", "tau_J_ps", None)].error
    assert first.estimates[("mfpt", "tau_J_ps", None)].value == other.estimates[("mfpt", "tau_J_ps", None)].value


def test_runs_that_never_reach_a_size_are_censored_and_named() -> None:
    runs = [nu.make_run("fast", [0, 10, 20, 30], [0, 5, 9, 12]), nu.make_run("slow", [0, 40, 80], [0, 4, 12]),
            nu.make_run("flicker", [0, 20, 40, 60], [0, 12, 3, 2]), nu.make_run("liquid", [0, 50, 100], [0, 3, 2])]
    curve = nu.mfpt_curve(runs, [4, 8, 12])
    assert curve.runs == ("fast", "slow", "flicker") and curve.left_out == ("liquid",)
    np.testing.assert_allclose(curve.tau_ps, [(10 + 40 + 20) / 3, (20 + 80 + 20) / 3, (30 + 80 + 20) / 3])
    induction = nu.induction_times(runs, 12, volume_nm3=2.0)
    np.testing.assert_array_equal(induction.reached, [True, True, True, False])
    np.testing.assert_allclose(induction.times_ps, [30, 80, 20, 100])
    # three events in 230 ps of exposure, the liquid run's 100 ps included
    assert induction.rate_per_ns == pytest.approx(3 / 230 * 1000)
    assert induction.rate_nm3_ns == pytest.approx(3 / 230 * 1000 / 2)
    assert induction.mean_ps == pytest.approx(130 / 3)
    # the flicker went back below 6 after reaching 12: not a nucleus past the barrier
    np.testing.assert_array_equal(induction.fell_back, [False, False, True, False])


@pytest.mark.parametrize(("rate", "runs", "end_ps"), [(0.05, 8, 6000.0), (0.5, 8, 6000.0), (2.0, 20, 1000.0)])
def test_the_upper_limit_of_the_rate_covers_the_true_rate_95_times_in_100(rate: float, runs: int,
                                                                            end_ps: float) -> None:
    """Ensembles of `runs` runs cut at `end_ps`, most of which never freeze at the lowest rate: the one-sided
    95 % limit lies above the true rate in at least 95 % of them (all of them where counts are few, as
    counts are whole)."""
    rng = np.random.default_rng(11)
    waits = rng.exponential(nu.PS_PER_NS / rate, (4000, runs))
    events = (waits < end_ps).sum(axis=1)
    exposure = np.minimum(waits, end_ps).sum(axis=1)
    covered = np.mean([nu.poisson_upper(int(d), float(t)) >= rate for d, t in zip(events, exposure)])
    assert covered >= 0.945


def test_no_event_bounds_the_rate_by_three_over_the_exposure() -> None:
    """P(no event) = exp(-k T) = 0.05 at k = -ln(0.05) / T."""
    assert nu.poisson_upper(0, 48_000.0) == pytest.approx(-math.log(0.05) / 48.0)
