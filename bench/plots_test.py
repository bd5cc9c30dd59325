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


RESOLUTION_MS = 1e-6


def summary(p50, p99):
    return {"samples": 200, "p50": p50, "p99": p99, "max": p99 * 2}


def document(**results_kept):
    """A quick run on 4 CPUs with each plotted figure: lateness series of the
    three pacers (the first block of each at 0, the second below the clock's
    resolution), jumps in four file sizes with their pread reference, three
    channel counts with one channel's p99 at 0."""
    def series(scale):
        return [[i * 0.04, 0.0 if i == 0 else 5e-7 if i == 1 else scale * (1 + i % 5)] for i in range(50)]

    pacing = {key: {"series": series(scale)} for key, scale in (("plugin", 0.01), ("pacer", 0.005), ("ffmpeg", 2))}
    pacing["recording_mbit_s"] = 8
    jumps = [{"size_bytes": size, "latency_us": summary(30 + 10 * i, 100 + 40 * i),
              "reads_as_pread_us": summary(20 + i, 40 + i)} for i, size in enumerate(SIZES)]
    channels = [{"channels": count, "channel_p99_ms": {"samples": count, "p50": 0.1 * i + 0.1, "p99": 0.5, "max": i + 1},
                 "per_channel_p99_ms": [0.0] + [0.1 * i + 0.1] * (count - 1)} for i, count in enumerate((10, 100, 1000))]
    results = {"pacing_1x": pacing, "jump": {"by_size": jumps, "recording_mbit_s": 8},
               "scale": {"by_channel_count": channels, "recording_mbit_s": 8}}
    if results_kept:
        results = {name: results[name] for name in results_kept["only"]}
    return {"quick": True, "cpus": 4, "clock_resolution_ms": RESOLUTION_MS, "results": results}


def tick_labels(axis):
    axis.figure.canvas.draw()
    return [label.get_text() for label in axis.get_ticklabels()]


def lines_by_label(axes):
    return {line.get_label(): line for line in axes.get_lines() if not line.get_label().startswith("_")}


def figure_texts(figure):
    return " ".join(text.get_text() for text in figure.texts)


class Labels(unittest.TestCase):
    def test_byte_size_in_decimal_units(self):
        for value, text in ((512, "512 B"), (1_500, "1.5 kB"), (10_000_000, "10 MB"), (60_736_972, "60.7 MB"),
                            (1_000_000_000, "1 GB"), (10_000_000_000, "10 GB")):
            with self.subTest(value=value):
                self.assertEqual(bench.byte_size(value), text)

    def test_durations_in_microseconds_below_a_millisecond_and_nanoseconds_below_that(self):
        for ms, text in ((0, "0"), (1e-6, "1 ns"), (0.0005, "500 ns"), (0.05, "50 µs"), (0.999, "999 µs"), (1, "1 ms"),
                         (2.5, "2.5 ms"), (200, "200 ms")):
            with self.subTest(ms=ms):
                self.assertEqual(bench.duration_label(ms), text)


class Plots(unittest.TestCase):
    def setUp(self):
        self.figures = bench.plots(document())

    def tearDown(self):
        for figure in self.figures.values():
            bench.pyplot.close(figure)

    def test_every_plot_names_its_run(self):
        for name, samples in (("pacing_lateness", "50 blocks per pacer"), ("jump_latency", "200 jumps per size"),
                              ("channel_p99", "1110 channel p99s")):
            with self.subTest(plot=name):
                caption = self.figures[name]._suptitle.get_text()
                self.assertEqual(caption, f"quick run, 8 Mbit/s recording, {samples}, 4 CPUs")

    def test_jump_latency_against_size_with_the_pread_reference(self):
        axes = self.figures["jump_latency"].axes[0]
        self.assertEqual((axes.get_xscale(), axes.get_yscale()), ("log", "log"))
        self.assertEqual(tick_labels(axes.xaxis), ["10 MB", "100 MB", "1 GB", "10 GB"])
        self.assertTrue({"50 µs", "100 µs", "200 µs"} <= set(tick_labels(axes.yaxis)), tick_labels(axes.yaxis))
        lines = lines_by_label(axes)
        self.assertEqual(sorted(lines), ["jump latency p50", "jump latency p99", "the same reads as plain pread, p50"])
        by_size = document()["results"]["jump"]["by_size"]
        for label, key, q in (("jump latency p50", "latency_us", "p50"), ("jump latency p99", "latency_us", "p99"),
                              ("the same reads as plain pread, p50", "reads_as_pread_us", "p50")):
            with self.subTest(line=label):
                self.assertEqual(list(lines[label].get_xdata()), SIZES)
                self.assertEqual(list(lines[label].get_ydata()), [f[key][q] / 1e3 for f in by_size])

    def test_pacing_over_time_and_its_survival_leave_out_what_the_clock_cannot_tell(self):
        figure = self.figures["pacing_lateness"]
        over_time, distribution = figure.axes
        self.assertEqual(over_time.get_yscale(), "log")
        self.assertEqual((distribution.get_xscale(), distribution.get_yscale()), ("log", "log"))
        labels = ["plug-in through the host", "absolute-deadline pacer", "ffmpeg -re"]
        for axes in (over_time, distribution):
            self.assertEqual(list(lines_by_label(axes)), labels)
            self.assertIsNone(axes.get_legend(), "the legend sits below the axes, clear of the points")
        self.assertEqual([text.get_text() for text in figure.legends[0].get_texts()], labels)
        runs = document()["results"]["pacing_1x"]
        for (key, _, _), label in zip(bench.PACERS, labels):
            with self.subTest(pacer=key):
                series = runs[key]["series"]
                timeline = lines_by_label(over_time)[label]
                self.assertEqual(list(timeline.get_xdata()), [x for x, _ in series[2:]])
                self.assertEqual(list(timeline.get_ydata()), [y for _, y in series[2:]])
                survival = lines_by_label(distribution)[label]
                shown = sorted(y for _, y in series[2:])
                self.assertEqual(list(survival.get_xdata()), shown[:-1])
                # Later than the smallest drawn: every drawn block but itself, of all 50.
                self.assertAlmostEqual(survival.get_ydata()[0], (len(shown) - 1) / len(series))
                self.assertAlmostEqual(survival.get_ydata()[-1], 1 / len(series))
        self.assertIn("2 of 50 blocks at 0 or below the clock's 1 ns resolution: not drawn",
                      figure_texts(figure))

    def test_pacing_distribution_marks_p50_and_p99(self):
        distribution = self.figures["pacing_lateness"].axes[1]
        levels = sorted(line.get_ydata()[0] for line in distribution.get_lines() if line.get_linestyle() == ":")
        self.assertEqual([round(level, 9) for level in levels], [0.01, 0.5])
        markers = {(line.get_marker(), line.get_color()): (line.get_xdata()[0], line.get_ydata()[0])
                   for line in distribution.get_lines() if line.get_marker() in ("o", "D")}
        plugin = sorted(y for _, y in document()["results"]["pacing_1x"]["plugin"]["series"])
        self.assertEqual(markers[("o", "tab:blue")], (plugin[24], 0.5))
        self.assertEqual(markers[("D", "tab:blue")][0], plugin[49])

    def test_channel_p99_against_channel_count_without_the_zeros(self):
        figure = self.figures["channel_p99"]
        axes = figure.axes[0]
        self.assertEqual(tick_labels(axes.xaxis), ["10", "100", "1000"])
        self.assertTrue({"100 µs", "200 µs", "500 µs", "1 ms", "2 ms"} <= set(tick_labels(axes.yaxis)),
                        tick_labels(axes.yaxis))
        drawn = [y for line in axes.get_lines() if line.get_marker() == "_" for y in line.get_ydata()]
        self.assertNotIn(0.0, drawn)
        self.assertEqual(len(drawn), 1110 - 3)
        self.assertIn("3 of 1110 channel p99s at 0 or below", figure_texts(figure))
        lines = lines_by_label(axes)
        runs = document()["results"]["scale"]["by_channel_count"]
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
        cases = (("every figure", document(), ["pacing_lateness", "jump_latency", "channel_p99"]),
                 ("jumps only", document(only=["jump"]), ["jump_latency"]),
                 ("no plotted figure", {"results": {"micro": {}}}, []))
        for name, run, plotted in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                written = bench.write_plots(run, folder)
                self.assertEqual(sorted(written), sorted(os.path.join(folder, f) for f in os.listdir(folder)))
                self.assert_plot_files(folder, plotted)

    def test_replot_draws_a_saved_run_again(self):
        with tempfile.TemporaryDirectory() as folder:
            saved = os.path.join(folder, "bench.json")
            with open(saved, "w") as f:
                json.dump(document(), f)
            plots = os.path.join(folder, "plots")
            done = subprocess.run([sys.executable, bench.__file__, "--replot", saved, "--out", plots],
                                  stdout=subprocess.PIPE, text=True, check=True)
            self.assertEqual(len(done.stdout.split()), 6)
            self.assert_plot_files(plots, ["pacing_lateness", "jump_latency", "channel_p99"])


if __name__ == "__main__":
    unittest.main()
