#!/usr/bin/env python3
"""The benchmark's plots, drawn from a small made-up run: what each axis shows,
its scale and tick labels, and the PNG and SVG files written."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

SIZES = [10_000_000, 100_000_000, 1_000_000_000, 10_000_000_000]


def summary(p50, p99):
    return {"samples": 200, "p50": p50, "p99": p99, "max": p99 * 2}


def results():
    """A run with each plotted figure: lateness series of the three pacers (the
    first block of each at 0), jumps in four file sizes, three channel counts."""
    def series(scale):
        return [[i * 0.04, 0.0 if i == 0 else scale * (1 + i % 5)] for i in range(50)]

    pacing = {key: {"series": series(scale)} for key, scale in (("plugin", 0.01), ("pacer", 0.005), ("ffmpeg", 2))}
    jumps = [{"size_bytes": size, "latency_us": summary(30 + 10 * i, 100 + 40 * i)} for i, size in enumerate(SIZES)]
    channels = [{"channels": count, "channel_p99_ms": {"samples": count, "p50": 0.1 * i + 0.1, "p99": 0.5, "max": i + 1},
                 "per_channel_p99_ms": [0.1 * i + 0.1] * count} for i, count in enumerate((10, 100, 1000))]
    return {"pacing_1x": pacing, "jump": {"by_size": jumps}, "scale": {"by_channel_count": channels}}


def tick_labels(axis):
    axis.figure.canvas.draw()
    return [label.get_text() for label in axis.get_ticklabels()]


def lines_by_label(axes):
    return {line.get_label(): line for line in axes.get_lines() if not line.get_label().startswith("_")}


class ByteSize(unittest.TestCase):
    def test_decimal_units(self):
        for value, text in ((512, "512 B"), (1_500, "1.5 kB"), (10_000_000, "10 MB"), (60_736_972, "60.7 MB"),
                            (1_000_000_000, "1 GB"), (10_000_000_000, "10 GB")):
            with self.subTest(value=value):
                self.assertEqual(bench.byte_size(value), text)


class RoundLogLabel(unittest.TestCase):
    def test_labels_one_two_three_and_five_of_each_decade(self):
        for value, text in ((0.2, "0.2"), (0.30000000000000004, "0.3"), (0.4, ""), (0.5, "0.5"),
                            (0.6000000000000001, ""), (1, "1"), (2, "2"), (7, ""), (50, "50"), (0.001, "0.001"),
                            (0, "")):
            with self.subTest(value=value):
                self.assertEqual(bench.round_log_label(value), text)


class Plots(unittest.TestCase):
    def setUp(self):
        self.figures = bench.plots(results())

    def tearDown(self):
        for figure in self.figures.values():
            bench.pyplot.close(figure)

    def test_jump_latency_against_size_on_a_log_axis_in_mb_and_gb(self):
        axes = self.figures["jump_latency"].axes[0]
        self.assertEqual(axes.get_xscale(), "log")
        self.assertEqual(tick_labels(axes.xaxis), ["10 MB", "100 MB", "1 GB", "10 GB"])
        lines = lines_by_label(axes)
        self.assertEqual(sorted(lines), ["latency p50", "latency p99"])
        for quantile in ("p50", "p99"):
            line = lines[f"latency {quantile}"]
            self.assertEqual(list(line.get_xdata()), SIZES)
            self.assertEqual(list(line.get_ydata()), [f["latency_us"][quantile] for f in results()["jump"]["by_size"]])

    def test_pacing_over_time_and_its_distribution_for_all_three_on_log_axes(self):
        over_time, distribution = self.figures["pacing_lateness"].axes
        self.assertEqual(over_time.get_yscale(), "log")
        self.assertEqual(distribution.get_xscale(), "log")
        labels = ["plug-in through the host", "absolute-deadline pacer", "ffmpeg -re"]
        for axes in (over_time, distribution):
            self.assertEqual(list(lines_by_label(axes)), labels)
        runs = results()["pacing_1x"]
        for (key, _, _), label in zip(bench.PACERS, labels):
            with self.subTest(pacer=key):
                lateness = [y for _, y in runs[key]["series"]]
                timeline = lines_by_label(over_time)[label]
                self.assertEqual(list(timeline.get_xdata()), [x for x, _ in runs[key]["series"]])
                # The first block, 0 late, sits at the floor, not off the log axis.
                self.assertEqual(timeline.get_ydata()[0], bench.LATENESS_FLOOR_MS)
                self.assertEqual(list(timeline.get_ydata()[1:]), lateness[1:])
                cdf = lines_by_label(distribution)[label]
                self.assertEqual(list(cdf.get_xdata()), sorted(max(y, bench.LATENESS_FLOOR_MS) for y in lateness))
                shares = list(cdf.get_ydata())
                self.assertEqual(shares, sorted(shares))
                self.assertAlmostEqual(shares[0], 1 / len(lateness))
                self.assertEqual(shares[-1], 1)

    def test_channel_p99_against_channel_count(self):
        axes = self.figures["channel_p99"].axes[0]
        self.assertEqual(tick_labels(axes.xaxis), ["10", "100", "1000"])
        # The p99s span 0.1 to 3 ms: labelled in plain numbers, minor ticks too.
        axes.figure.canvas.draw()
        labels = {label.get_text() for label in axes.yaxis.get_ticklabels(which="both")} - {""}
        self.assertTrue({"0.2", "0.3", "0.5", "1", "2", "3"} <= labels, labels)
        lines = lines_by_label(axes)
        runs = results()["scale"]["by_channel_count"]
        for label, field in (("worst channel", "max"), ("median channel", "p50")):
            with self.subTest(line=label):
                self.assertEqual(list(lines[label].get_xdata()), [10, 100, 1000])
                self.assertEqual(list(lines[label].get_ydata()), [run["channel_p99_ms"][field] for run in runs])


class Files(unittest.TestCase):
    def assert_plot_files(self, folder, names):
        self.assertEqual(sorted(os.listdir(folder)), sorted(f"{n}.{e}" for n in names for e in ("png", "svg")))
        for name in names:
            with open(os.path.join(folder, f"{name}.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", name)
            self.assertEqual(ElementTree.parse(os.path.join(folder, f"{name}.svg")).getroot().tag,
                             "{http://www.w3.org/2000/svg}svg", name)

    def test_png_and_svg_of_each_plot_the_results_have_data_for(self):
        everything = results()
        cases = (("every figure", everything, ["pacing_lateness", "jump_latency", "channel_p99"]),
                 ("jumps only", {"jump": everything["jump"]}, ["jump_latency"]),
                 ("no plotted figure", {"log": {}}, []))
        for name, run, plotted in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                written = bench.write_plots(run, folder)
                self.assertEqual(sorted(written), sorted(os.path.join(folder, f) for f in os.listdir(folder)))
                self.assert_plot_files(folder, plotted)

    def test_replot_draws_a_saved_run_again(self):
        with tempfile.TemporaryDirectory() as folder:
            saved = os.path.join(folder, "bench.json")
            with open(saved, "w") as f:
                json.dump({"quick": True, "results": results()}, f)
            plots = os.path.join(folder, "plots")
            done = subprocess.run([sys.executable, bench.__file__, "--replot", saved, "--out", plots],
                                  stdout=subprocess.PIPE, text=True, check=True)
            self.assertEqual(len(done.stdout.split()), 6)
            self.assert_plot_files(plots, ["pacing_lateness", "jump_latency", "channel_p99"])


if __name__ == "__main__":
    unittest.main()
