#!/usr/bin/env python3
"""Runs the benchmark programs of a Release build, prints one table of figures,
each beside its reference measured in the same run, and writes the table with
the raw data as JSON and its plots, drawn with matplotlib, as PNG and SVG.

    bench.py --build DIR [--out DIR] [--quick] [--only FIGURE,...]
    bench.py --replot bench.json [--out DIR]

--quick plays 60 s recordings instead of 10 min ones, for a run of a few
minutes; its figures are for development, not for the record. --replot draws
the plots of a run again from its bench.json, without running anything."""

import argparse
import contextlib
import json
import math
import os
import random
import statistics
import subprocess
import sys
import threading
import time

import matplotlib

# Files only, no display.
matplotlib.use("Agg")
from matplotlib import pyplot, ticker  # noqa: E402 (after the backend is chosen)

# Speed codes of setReadSpeed and the host's names for them.
SPEEDS = {250: "0.25x", 1000: "1x", 2000: "2x", 4000: "4x", 16000: "16x"}
SCALE_CHANNELS = 1000
# Channel counts of the per-channel-thread run; each on two CPUs.
SCALE_COUNTS = [10, 100, SCALE_CHANNELS]
SCALE_CPUS = {0, 1}
STARTUP_RUNS = 30
FFMPEG_JUMPS = 20
DELIVERY_RUNS = 5
MICRO_REPETITIONS = 5
CAT_RUNS = 5
JUMP_SIZES = [10_000_000, 100_000_000, 1_000_000_000, 10_000_000_000]
# The restarts figure, in a quick run too, the size being what it is about: 21
# parts of 48 s at 8 Mbit/s, 1 GB.
RESTART_COPIES = 20
RESTART_PART_S = 48
# Pairs of a plug-in channel and the reference pacer run at once for the CPU
# figures; each figure is the median over the pairs.
CPU_PAIRS = 5


class Bench:
    def __init__(self, build, out, quick):
        self.build = os.path.abspath(build)
        self.out = os.path.abspath(out)
        self.quick = quick
        self.results = {}
        self.rows = []
        os.makedirs(self.out, exist_ok=True)
        self.log = open(os.path.join(self.out, "bench.log"), "a")
        # The plug-in's own lines go to a file, at its default level.
        self.env = dict(os.environ, TS_FILE_SOURCE_LOG_FILE=os.path.join(self.out, "plugin.log"))
        self.env.pop("TS_FILE_SOURCE_LOG_LEVEL", None)
        self.pair_cpus = self.cpu_pair_cpus()

    # ---- running programs ----

    def tool(self, name):
        return os.path.join(self.build, name if name == "ts_play" else os.path.join("bench", name))

    def plugin(self):
        return os.path.join(self.build, "libts_file_source.so")

    def say(self, text):
        print(text, file=sys.stderr, flush=True)
        print(text, file=self.log, flush=True)

    def run_json(self, *args):
        self.say("  " + " ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(args)))
        done = subprocess.run(args, env=self.env, stdout=subprocess.PIPE, stderr=self.log, text=True, check=True)
        return json.loads(done.stdout)

    def spawn(self, args, **kwargs):
        self.say("  " + " ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(args)))
        return subprocess.Popen(args, env=self.env, stderr=self.log, **kwargs)

    @staticmethod
    def reap(process):
        """Waits for the process; its exit status and the CPU seconds it used."""
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        return process.returncode, usage.ru_utime + usage.ru_stime

    @staticmethod
    def timed_run(args, check=False):
        """Wall seconds of a program run to its end, its output discarded."""
        start = time.monotonic()
        subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=check)
        return time.monotonic() - start

    def wall(self, args, runs):
        """Median wall seconds of a program run to its end."""
        return statistics.median(self.timed_run(args) for _ in range(runs))

    def beyond_startup(self, work_args, startup_args, runs):
        """What a tool's work costs beyond its start-up: each run of the work is
        paired with a run that only starts the tool, right after it, so that both
        see the same machine; the median of the differences, in seconds, and the
        medians of the two."""
        work, startup = [], []
        for i in range(runs):
            work.append(self.timed_run(work_args(i), check=True))
            startup.append(self.timed_run(startup_args))
        return (statistics.median(w - s for w, s in zip(work, startup)), statistics.median(work),
                statistics.median(startup))

    # ---- recordings ----

    def recordings(self):
        self.say("recordings (made by ffmpeg once, then cached)")
        make = lambda *arguments: subprocess.run([self.tool("ts_bench_recording"), *map(str, arguments)], stdout=subprocess.PIPE,
                                            stderr=self.log, text=True, check=True).stdout.strip()
        self.short = make(60, 4)
        self.short_pcr20 = make(60, 4, 20)
        self.short_8m = make(60, 8)
        self.long = self.short_8m if self.quick else make(600, 8)
        # Each plot names the bitrate of the recording it comes from.
        self.mbit_s = {self.short: 4, self.short_pcr20: 4, self.short_8m: 8, self.long: 8}
        for path in {self.short, self.short_pcr20, self.short_8m, self.long}:
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        self.results["recordings"] = {"short_4mbit": self.short, "short_4mbit_pcr20": self.short_pcr20,
                                      "short_8mbit": self.short_8m, "long_8mbit": self.long,
                                      "long_bytes": os.path.getsize(self.long)}

    # ---- figures ----

    def paced(self, source, milli, rule, name):
        """Starts a paced source into a receiver; returns both processes and the receiver's output path."""
        out = os.path.join(self.out, f"receive_{name}.json")
        producer = self.spawn(source, stdout=subprocess.PIPE)
        receiver = self.spawn([self.tool("ts_bench_receiver"), "--speed", str(milli), "--rule", rule, "--out", out],
                              stdin=producer.stdout)
        producer.stdout.close()
        return producer, receiver, out

    def host_args(self, file, milli, extra):
        return [self.tool("ts_play"), "--quiet", "--plugin", self.plugin(), "--speed", SPEEDS[milli], *extra, file]

    def finish_paced(self, runs):
        results = {}
        for name, (producer, receiver, out) in runs.items():
            receiver.wait()
            producer.wait()
            with open(out) as f:
                results[name] = json.load(f)
        return results

    def pacing(self):
        self.say("pacing at 1x on the long recording, with CPU per stream")
        stats = os.path.join(self.out, "host_stats_1x.json")
        with self.off_the_pairs_cpus():
            runs = self.paced_trio(self.long, 1000, "1x", stats)
            # CPU per stream second, the data discarded, alongside: a channel driven
            # straight through the exports, the same through the host, the reference
            # pacer (what sleeping to every PCR costs at the least) and ffmpeg.
            pairs = self.start_cpu_pairs(self.long)
            host_cpu = self.spawn(self.host_args(self.long, 1000, ["--null"]))
            ffmpeg_cpu = self.spawn(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", self.long, "-c", "copy",
                                     "-f", "mpegts", "-y", "/dev/null"])
            cpu = {"stream_s": self.span_seconds(self.long), **self.finish_cpu_pairs(pairs)}
            for name, process in (("host", host_cpu), ("ffmpeg", ffmpeg_cpu)):
                cpu[f"{name}_cpu_s"] = self.reap(process)[1]
            received = self.finish_paced(runs)
        with open(stats) as f:
            received["plugin"]["host_stats"] = json.load(f)
        received["recording_mbit_s"] = self.mbit_s[self.long]
        self.results["pacing_1x"] = received
        self.results["cpu_per_stream"] = cpu

        self.say("pacing at the other speeds, and with a PCR every 20 ms")
        other = {}
        for milli in (250, 2000, 4000, 16000):
            other[SPEEDS[milli]] = self.finish_paced(self.paced_trio(self.short, milli, SPEEDS[milli]))
        other["1x, PCR every 20 ms"] = self.finish_paced(self.paced_trio(self.short_pcr20, 1000, "1x_pcr20"))
        self.results["pacing_speeds"] = other

    def paced_trio(self, file, milli, name, stats=None):
        """The plug-in through the host and the reference pacer, and at 1x with statistics ffmpeg -re too,
        each into its own receiver."""
        host_extra = ["-o", "-"] + (["--stats", stats] if stats else [])
        runs = {
            "plugin": self.paced(self.host_args(file, milli, host_extra), milli, "plugin", f"plugin_{name}"),
            "pacer": self.paced([self.tool("ts_bench_pacer"), file, str(milli)], milli, "exact", f"pacer_{name}"),
        }
        if stats:
            runs["ffmpeg"] = self.paced(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", file, "-c", "copy",
                                         "-f", "mpegts", "pipe:1"], milli, "exact", f"ffmpeg_{name}")
        return runs

    def span_seconds(self, file):
        done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                               "default=nw=1:nk=1", file], stdout=subprocess.PIPE, text=True, check=True)
        return float(done.stdout)

    def delivery(self):
        self.say("delivery cost on the long recording")
        result = self.run_json(self.tool("ts_bench_platform"), "delivery", self.long, str(DELIVERY_RUNS))
        cat_s = self.wall(["cat", self.long], CAT_RUNS)
        result["cat"] = {"seconds": cat_s, "mb_per_s": os.path.getsize(self.long) / cat_s / 1e6}
        self.results["delivery"] = result

    def scale(self):
        self.say(f"scale: {SCALE_CHANNELS} channels on CPUs {sorted(SCALE_CPUS)}")
        pin = lambda: os.sched_setaffinity(0, SCALE_CPUS)
        stats = os.path.join(self.out, "host_stats_scale.json")
        start = time.monotonic()
        host = self.spawn([self.tool("ts_play"), "--quiet", "--plugin", self.plugin(), "--channels",
                           str(SCALE_CHANNELS), "--null", "--stats", stats, self.short_8m], preexec_fn=pin)
        status, cpu_s = self.reap(host)
        wall_s = time.monotonic() - start
        with open(stats) as f:
            through_host = json.load(f)
        through_host.pop("per_channel", None)
        through_host.update(exit_status=status, cpu_s=cpu_s, wall_s=wall_s)
        by_count = self.scale_by_count()
        self.results["scale"] = {"host": through_host, "per_channel_threads": by_count[-1],
                                 "recording_mbit_s": self.mbit_s[self.short_8m],
                                 "by_channel_count": by_count, "stream_s": self.span_seconds(self.short_8m)}

    def scale_by_count(self):
        """The per-channel-thread run at each of SCALE_COUNTS, each pinned to two CPUs. A quick run on a
        machine with CPUs to spare runs them side by side on CPUs of their own; otherwise one after another
        on SCALE_CPUS."""
        spare = [cpu for cpu in sorted(os.sched_getaffinity(0)) if cpu not in SCALE_CPUS]
        side_by_side = self.quick and len(spare) >= 2 * (len(SCALE_COUNTS) - 1)
        cpu_sets = [SCALE_CPUS if count == SCALE_CHANNELS or not side_by_side else {spare.pop(), spare.pop()}
                    for count in SCALE_COUNTS]
        args = [[self.tool("ts_bench_library"), self.plugin(), "scale", self.short_8m, str(count),
                 ",".join(map(str, sorted(cpus)))] for count, cpus in zip(SCALE_COUNTS, cpu_sets)]
        if not side_by_side:
            return [self.run_json(*a) for a in args]
        running = [self.spawn(a, stdout=subprocess.PIPE, text=True) for a in args]
        outputs = [process.communicate()[0] for process in running]
        if any(process.returncode for process in running):
            raise RuntimeError("a scale run failed; see bench.log")
        return [json.loads(output) for output in outputs]

    def open_and_jump(self):
        self.say("open and jump on the long recording")
        opened = self.run_json(self.tool("ts_bench_library"), self.plugin(), "open", self.long)
        opened["ffprobe_beyond_startup_s"], opened["ffprobe_show_format_s"], opened["ffprobe_version_s"] = \
            self.beyond_startup(lambda _: ["ffprobe", "-v", "error", "-show_format", self.long],
                                ["ffprobe", "-version"], STARTUP_RUNS)
        self.results["open"] = opened

        jumped = self.run_json(self.tool("ts_bench_library"), self.plugin(), "jump", self.long)
        span = jumped["span_s"]
        targets = random.Random(20261222).sample(range(1, span), FFMPEG_JUMPS)
        jumped["ffmpeg_seek_beyond_startup_s"], jumped["ffmpeg_seek_s"], jumped["ffmpeg_version_s"] = \
            self.beyond_startup(lambda i: ["ffmpeg", "-nostdin", "-v", "error", "-ss", str(targets[i]), "-i",
                                           self.long, "-frames:v", "1", "-f", "null", "-"],
                                ["ffmpeg", "-version"], FFMPEG_JUMPS)
        sizes = JUMP_SIZES[:2] if self.quick else JUMP_SIZES
        sizes = sorted(set(sizes + [os.path.getsize(self.long)]))
        jumped["by_size"] = self.run_json(self.tool("ts_bench_fake"), "jumps", self.long, *map(str, sizes))["files"]
        jumped["recording_mbit_s"] = self.mbit_s[self.long]
        self.results["jump"] = jumped

    def restarts(self):
        """Open and jump on a 1 GB recording whose clock restarts 20 times, beside the same
        parts on one clock (run on across the 33-bit wrap): the same size and the same bytes
        but for the PCRs."""
        self.say("open and jump on 1 GB with 20 clock restarts, and on 1 GB of one clock")
        make = lambda kind: subprocess.run([self.tool("ts_bench_recording"), "--joined", kind, str(RESTART_COPIES),
                                            str(RESTART_PART_S), "8"], stdout=subprocess.PIPE, stderr=self.log,
                                           text=True, check=True).stdout.strip()
        figures = {}
        for kind in ("restarts", "one-clock"):
            path = make(kind)
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
            opened = self.run_json(self.tool("ts_bench_library"), self.plugin(), "open", path)
            jumped = self.run_json(self.tool("ts_bench_library"), self.plugin(), "jump", path)
            figures[kind] = {"path": path, "bytes": os.path.getsize(path), "open_us": opened["open_us"],
                             "latency_us": jumped["latency_us"], "span_s": jumped["span_s"]}
        self.results["restarts"] = figures

    def moves(self):
        self.say("key-position moves")
        timed = self.run_json(self.tool("ts_bench_library"), self.plugin(), "moves", self.long)
        counted = self.run_json(self.tool("ts_bench_fake"), "moves", self.long)
        self.results["moves"] = {"timed": timed, "blocks": counted}

    def memory(self):
        self.say("memory per channel and over open/release cycles")
        self.results["memory"] = self.run_json(self.tool("ts_bench_library"), self.plugin(), "memory", self.short)

    def micro(self):
        self.say("single calls, by Google Benchmark: a filtered log call, the system layer's block reads")
        min_time = ["--benchmark_min_time=0.05"] if self.quick else []
        self.results["micro"] = self.run_json(self.tool("ts_bench_platform"), "micro", self.long,
                                              "--benchmark_format=json", f"--benchmark_repetitions={MICRO_REPETITIONS}",
                                              "--benchmark_report_aggregates_only=true", *min_time)

    def growing(self):
        self.say("growing file at 1x behind a writer, with CPU per stream")
        with self.off_the_pairs_cpus():
            self.growing_behind_a_writer()

    def growing_behind_a_writer(self):
        live = os.path.join(self.out, "growing.ts")
        with open(self.long, "rb") as f:
            recording = f.read()
        # The recorder has written the first tenth and goes on at the stream's
        # byte rate, in chunks that cut packets anywhere; play starts at the
        # beginning, a tenth behind the writer, and reaches the end as it stops.
        writer = threading.Thread(target=write_in_real_time,
                                  args=(recording, live, len(recording) // 10, self.span_seconds(self.long)))
        with open(live, "wb") as f:
            f.write(recording[:len(recording) // 10])
        writer.start()
        pairs = self.start_cpu_pairs(live)
        paced = {"pacer": self.paced([self.tool("ts_bench_pacer"), self.long, "1000"], 1000, "exact",
                                     "pacer_growing")}
        cpu = self.finish_cpu_pairs(pairs)
        writer.join()
        received = self.finish_paced(paced)
        os.remove(live)
        self.results["growing"] = {"stream_s": self.span_seconds(self.long), **cpu,
                                   "pacer_lateness_ms": received["pacer"]["lateness_ms"]}

    def cpu_pair_cpus(self):
        """The CPUs of each pair, the channel's and the pacer's, each on a CPU of its own where the machine
        has enough: a process that sleeps and wakes costs as much as the CPU it lands on, and unpinned
        that differs from run to run by up to twice. None where it has not."""
        cpus = [cpu for cpu in sorted(os.sched_getaffinity(0)) if cpu not in SCALE_CPUS]
        # The pairs' CPUs and enough for all else that runs meanwhile.
        if len(cpus) < 2 * CPU_PAIRS + 2:
            return [(None, None)] * CPU_PAIRS
        return [(cpus[2 * i], cpus[2 * i + 1]) for i in range(CPU_PAIRS)]

    @contextlib.contextmanager
    def off_the_pairs_cpus(self):
        """While pairs run, all else the bench starts, and its own threads, keep off the pairs' CPUs."""
        everything = os.sched_getaffinity(0)
        rest = everything - {cpu for pair in self.pair_cpus for cpu in pair}
        os.sched_setaffinity(0, rest or everything)
        try:
            yield
        finally:
            os.sched_setaffinity(0, everything)

    def start_cpu_pairs(self, plugin_file):
        """CPU_PAIRS pairs at once: a channel driven through the exports on plugin_file (a reading thread
        and a control thread asking for the progress four times a second), and the reference pacer on the
        long recording."""
        def pinned(cpu):
            return None if cpu is None else (lambda: os.sched_setaffinity(0, {cpu}))
        return [(self.spawn([self.tool("ts_bench_library"), self.plugin(), "cpu", plugin_file], stdout=subprocess.PIPE,
                            text=True, preexec_fn=pinned(channel_cpu)),
                 self.spawn([self.tool("ts_bench_pacer"), self.long, "1000"], stdout=subprocess.DEVNULL,
                            preexec_fn=pinned(pacer_cpu)))
                for channel_cpu, pacer_cpu in self.pair_cpus]

    def finish_cpu_pairs(self, pairs):
        """Each pair's figures, and their medians: the plug-in's whole process, its reading thread, its
        control thread, the pacer."""
        runs = []
        for channel, pacer in pairs:
            played = json.loads(channel.communicate()[0])
            runs.append({"plugin": played, "pacer_cpu_s": self.reap(pacer)[1]})
        median = lambda pick: statistics.median(pick(run) for run in runs)
        return {"pairs": runs,
                "direct_cpu_s": median(lambda run: run["plugin"]["cpu_s"]),
                "direct_reading_thread_cpu_s": median(lambda run: run["plugin"]["reading_threads_cpu_s"]),
                "direct_control_thread_cpu_s": median(lambda run: run["plugin"]["control_threads_cpu_s"]),
                "pacer_cpu_s": median(lambda run: run["pacer_cpu_s"]),
                "channel_p99_ms": median(lambda run: run["plugin"]["channel_p99_ms"]["max"]),
                "unfinished": sum(run["plugin"]["unfinished"] for run in runs)}

    # ---- the table ----

    def row(self, figure, value, reference, ratio, target, met):
        self.rows.append({"figure": figure, "value": value, "reference": reference, "ratio": ratio,
                          "target": target, "met": met})

    def table(self):
        r = self.results
        if "pacing_1x" in r:
            p = r["pacing_1x"]
            lp, lr, lf = (p[k]["lateness_ms"] for k in ("plugin", "pacer", "ffmpeg"))
            minutes = r["cpu_per_stream"]["stream_s"] / 60
            self.row(f"pacing 1x, {minutes:.0f} min: lateness p50/p99/max, drift",
                     f"{lp['p50']:.3f}/{lp['p99']:.3f}/{lp['max']:.3f} ms, drift {p['plugin']['drift_ms']:+.3f} ms",
                     f"pacer {lr['p50']:.3f}/{lr['p99']:.3f}/{lr['max']:.3f} ms; "
                     f"ffmpeg -re {lf['p50']:.2f}/{lf['p99']:.2f}/{lf['max']:.2f} ms",
                     f"p99 {ratio(lp['p99'], lr['p99'])} of pacer, {ratio(lf['p99'], lp['p99'])} below ffmpeg",
                     "p99<=1.5, max<=5, |drift|<=1 ms; p99<=2x pacer, >=30x below ffmpeg",
                     lp["p99"] <= 1.5 and lp["max"] <= 5 and abs(p["plugin"]["drift_ms"]) <= 1
                     and lp["p99"] <= 2 * lr["p99"] and lf["p99"] >= 30 * lp["p99"])
            h = p["plugin"]["host_stats"]["pacing_lateness_ms"]
            self.row("  the host's own measure of the same run", f"{h['p50']:.3f}/{h['p99']:.3f}/{h['max']:.3f} ms",
                     "", "", "", None)
            c = r["cpu_per_stream"]
            per = {k: c[f"{k}_cpu_s"] / c["stream_s"] for k in ("direct", "host", "pacer", "ffmpeg")}
            self.row("CPU s per stream s, 8 Mbit/s, data discarded",
                     f"{per['direct']:.5f}; through the host {per['host']:.5f}",
                     f"pacer {per['pacer']:.5f}; ffmpeg -re -c copy {per['ffmpeg']:.5f}",
                     f"{ratio(per['direct'], per['pacer'])} of pacer, {ratio(per['ffmpeg'], per['direct'])} below ffmpeg",
                     "<=0.002, >=8x below ffmpeg", per["direct"] <= 0.002 and per["ffmpeg"] >= 8 * per["direct"])
            self.cpu_against_pacer_row("  the reading thread against the pacer", c)
        for name, runs in r.get("pacing_speeds", {}).items():
            lp, lr = runs["plugin"]["lateness_ms"], runs["pacer"]["lateness_ms"]
            self.row(f"pacing {name}: lateness p50/p99/max", f"{lp['p50']:.3f}/{lp['p99']:.3f}/{lp['max']:.3f} ms",
                     f"pacer {lr['p50']:.3f}/{lr['p99']:.3f}/{lr['max']:.3f} ms",
                     f"p99 {ratio(lp['p99'], lr['p99'])} of pacer", "p99<=2 ms", lp["p99"] <= 2)
        if "delivery" in r:
            d = r["delivery"]
            cycle, plain, cat = d["read_cycle"], d["read_940"], d["cat"]
            self.row("delivery: read cycle at 4x, virtual clock",
                     f"{cycle['mb_per_s']:.0f} MB/s, {cycle['ns_per_block']:.0f} ns/block",
                     f"read(940) {plain['mb_per_s']:.0f} MB/s; cat {cat['mb_per_s']:.0f} MB/s",
                     f"{ratio(cycle['mb_per_s'], plain['mb_per_s'])} of read(940), "
                     f"{ratio(cycle['mb_per_s'], cat['mb_per_s'])} of cat",
                     ">=read(940), aim 0.5x cat", cycle["mb_per_s"] >= plain["mb_per_s"])
        if "scale" in r:
            s = r["scale"]
            direct, host = s["per_channel_threads"], s["host"]
            self.row(f"scale: {direct['channels']} channels at 8 Mbit/s on 2 CPUs, a control thread each",
                     f"worst channel p99 {direct['channel_p99_ms']['max']:.3f} ms, "
                     f"{direct['behind']} behind, {direct['unfinished']} unfinished, "
                     f"{direct['cpu_s'] / direct['wall_s']:.2f} CPUs busy", "", "",
                     "every channel p99<=5 ms, none behind",
                     direct["channel_p99_ms"]["max"] <= 5 and direct["behind"] == 0 and direct["unfinished"] == 0)
            self.row("  per-channel p99 by channel count: worst (median) channel",
                     ", ".join(f"{run['channels']}: {run['channel_p99_ms']['max']:.3f} "
                               f"({run['channel_p99_ms']['p50']:.3f}) ms" for run in s["by_channel_count"]),
                     "", "", "", None)
            lh = host["pacing_lateness_ms"]
            self.row(f"  the same through the host ({host['channels']} channels, one control thread)",
                     f"all channels p99 {lh['p99']:.3f} ms, max {lh['max']:.3f} ms, "
                     f"wall {host['wall_s']:.1f} s for {s['stream_s']:.1f} s, exit {host['exit_status']}", "", "",
                     "p99<=5 ms", lh["p99"] <= 5 and host["exit_status"] == 0)
        if "open" in r:
            o = r["open"]
            ffprobe_ms = o["ffprobe_beyond_startup_s"] * 1e3
            open_ms = o["open_us"]["p50"] / 1e3
            self.row("open: openDestSource, warm long recording (p50)", f"{open_ms:.4f} ms (p99 {o['open_us']['p99'] / 1e3:.4f})",
                     f"ffprobe -show_format minus start-up {ffprobe_ms:.2f} ms", f"{ratio(ffprobe_ms, open_ms)} faster",
                     "<=0.1 ms, >=100x faster", open_ms <= 0.1 and ffprobe_ms >= 100 * open_ms)
        if "restarts" in r:
            restarts, clean = r["restarts"]["restarts"], r["restarts"]["one-clock"]
            gb = restarts["bytes"] / 1e9
            self.row(f"open: {gb:.2f} GB with 20 clock restarts, warm (p50/p99)",
                     f"{restarts['open_us']['p50'] / 1e3:.4f}/{restarts['open_us']['p99'] / 1e3:.4f} ms, "
                     f"span {restarts['span_s']} s",
                     f"same size, one clock {clean['open_us']['p50'] / 1e3:.4f}/{clean['open_us']['p99'] / 1e3:.4f} ms, "
                     f"span {clean['span_s']} s", f"{ratio(restarts['open_us']['p50'], clean['open_us']['p50'])} of it",
                     "<50 ms", restarts["open_us"]["p99"] / 1e3 < 50)
            self.row("jump: 1 GB with 20 clock restarts, latency p50/p99",
                     f"{restarts['latency_us']['p50'] / 1e3:.3f}/{restarts['latency_us']['p99'] / 1e3:.3f} ms",
                     f"same size, one clock {clean['latency_us']['p50'] / 1e3:.3f}/"
                     f"{clean['latency_us']['p99'] / 1e3:.3f} ms",
                     f"{ratio(restarts['latency_us']['p99'], clean['latency_us']['p99'])} of it (p99)", "p99<=0.5 ms",
                     restarts["latency_us"]["p99"] / 1e3 <= 0.5)
        if "jump" in r:
            j = r["jump"]
            lat = j["latency_us"]
            ffmpeg_ms = j["ffmpeg_seek_beyond_startup_s"] * 1e3
            traced = [f for f in j["by_size"] if f["size_bytes"] == r["recordings"]["long_bytes"]][0]
            floor = traced["reads_as_pread_us"]
            self.row("jump: 200 random targets, latency p50/p99",
                     f"{lat['p50'] / 1e3:.3f}/{lat['p99'] / 1e3:.3f} ms",
                     f"ffmpeg -ss T -frames:v 1 minus start-up {ffmpeg_ms:.1f} ms; the jumps' reads "
                     f"({traced['reads']['p50']:.0f}/{traced['reads']['p99']:.0f}) as plain pread "
                     f"{floor['p50'] / 1e3:.3f}/{floor['p99'] / 1e3:.3f} ms",
                     f"{ratio(ffmpeg_ms, lat['p50'] / 1e3)} faster (p50); p99 {ratio(lat['p99'], floor['p99'])} "
                     f"of its reads", "p99<=0.5 ms", lat["p99"] / 1e3 <= 0.5)
            # The bisection accepts a PCR within the tolerance, or ends when the bracket is
            # 20 packets or less: then its last PCR lies outside.
            accepted = traced["jumps"] - traced["ended_by_bracket"]
            self.row("  probes p50/max; jumps that accepted a PCR; resumed from target",
                     f"{traced['probes']['p50']:.0f}/{traced['probes']['max']:.0f}; {accepted} of {traced['jumps']} within "
                     f"{traced['tolerance_ms']} ms (max {traced['accepted_pcr_distance_ms']['max']:.0f} ms); "
                     f"resumed p50 {traced['resume_minus_target_ms']['p50']:+.0f} ms, at a PAT "
                     f"({j['resumed_not_at_pat']} not)", "", "", "every jump accepts a PCR within the tolerance",
                     traced["ended_by_bracket"] == 0 and j["resumed_not_at_pat"] == 0)
            sizes = j["by_size"]
            growth = [f"{f['size_bytes'] / 1e6:.0f} MB {f['latency_us']['p50']:.0f} us/{f['probes']['p50']:.0f}"
                      f"/{f['ended_by_bracket']}" for f in sizes]
            self.row("  by file size (test platform): latency p50 / probes p50 / ended by the bracket",
                     ", ".join(growth), "", "", "logarithmic growth", None)
        if "moves" in r:
            m = r["moves"]
            block_us = m["timed"]["block_read_us"]["p50"]
            for name, label in (("forward_16x", "16x forward move"), ("backward_play", "backward-play move"),
                                ("backward_step", "backward frame step")):
                us = m["timed"][f"{name}_us"]["p50"]
                blocks = m["blocks"][f"{name}_blocks"]["p50"]
                reference = blocks * block_us
                self.row(f"key-position move: {label} (p50)", f"{us:.1f} us, {blocks:.0f} blocks read",
                         f"{blocks:.0f} x read(940) {block_us:.2f} us = {reference:.1f} us",
                         f"{ratio(us, reference)} of reading the blocks", "<= reading those blocks", us <= reference)
            t = m["timed"]
            sent, key = t["bytes_16x"], t["key_picture_bytes"]
            self.row("16x: bytes sent against the key pictures' bytes", f"{sent / 1e6:.1f} MB",
                     f"key pictures {key / 1e6:.1f} MB of {t['file_bytes'] / 1e6:.1f} MB",
                     f"{ratio(sent, key)} of the key pictures",
                     "<= 2x the key pictures + 5 % of the file", sent <= 2 * key + 0.05 * t["file_bytes"])
            first = t["first_picture_ms"]
            self.row("speed change to 16x: first picture out (p50/p99/max)",
                     f"{first['p50']:.1f}/{first['p99']:.1f}/{first['max']:.1f} ms", "", "", "<= 300 ms",
                     first["max"] <= 300)
        if "memory" in r:
            m = r["memory"]
            self.row("memory per open channel", f"{m['heap_bytes_per_channel'] / 1024:.1f} KiB heap, "
                     f"{m['descriptors_per_channel']:.2f} descriptors", "", "", "<=128 KiB",
                     m["heap_bytes_per_channel"] <= 128 * 1024)
            self.row(f"growth over {m['cycles']} open/release cycles",
                     f"heap {m['heap_growth_bytes']:+d} B, descriptors {m['descriptor_growth']:+d}, "
                     f"resident {m['resident_growth_bytes'] / 1024:+.0f} KiB", "", "", "no growth",
                     m["heap_growth_bytes"] <= 0 and m["descriptor_growth"] <= 0)
        if "growing" in r:
            g = r["growing"]
            p99, pacer_p99 = g["channel_p99_ms"], g["pacer_lateness_ms"]["p99"]
            self.row("growing file at 1x behind a writer: lateness p99",
                     f"p99 {p99:.3f} ms, {g['unfinished']} unfinished", f"pacer p99 {pacer_p99:.3f} ms",
                     f"p99 {ratio(p99, pacer_p99)} of pacer", "p99<=2x pacer",
                     p99 <= 2 * pacer_p99 and g["unfinished"] == 0)
            self.cpu_against_pacer_row("  CPU: the reading thread against the pacer", g)
        if "micro" in r:
            ns = micro_medians_ns(r["micro"])
            if {"filtered_write_log", "filtered_ts_log", "empty_call"} <= ns.keys():
                self.row("a filtered level-1 log call", f"writeLog {ns['filtered_write_log']:.2f} ns, "
                         f"TS_LOG {ns['filtered_ts_log']:.2f} ns", f"empty call {ns['empty_call']:.2f} ns",
                         f"{ratio(ns['filtered_write_log'], ns['empty_call'])} of an empty call", "<=20 ns",
                         ns["filtered_write_log"] <= 20)
            if {"system_layer_seek_read_940", "pread_940"} <= ns.keys():
                self.row("a seek and a 940-byte read through the system layer",
                         f"{ns['system_layer_seek_read_940']:.0f} ns", f"pread {ns['pread_940']:.0f} ns",
                         f"{ratio(ns['system_layer_seek_read_940'], ns['pread_940'])} of pread", "", None)

    def cpu_against_pacer_row(self, figure, c):
        """CPU s per stream s of the channel's reading thread, the thread that plays the stream as the pacer
        does, beside the pacer's: medians of the pairs run at once. The whole process adds the control
        thread, the bench's own host asking for the progress, whose wake-ups a pacer has none of."""
        per = lambda key: c[key] / c["stream_s"]
        reading, whole, pacer = per("direct_reading_thread_cpu_s"), per("direct_cpu_s"), per("pacer_cpu_s")
        self.row(f"{figure}, median of {len(c['pairs'])} pairs",
                 f"reading thread {reading:.5f}; whole process {whole:.5f} "
                 f"(control thread {per('direct_control_thread_cpu_s'):.5f})",
                 f"pacer {pacer:.5f}", f"{ratio(reading, pacer)} of pacer; whole process {ratio(whole, pacer)}",
                 "reading thread <=1.5x pacer", reading <= 1.5 * pacer)

    def print_table(self):
        widths = [max(len(str(row[k])) for row in self.rows) for k in ("figure", "value", "reference", "ratio")]
        for row in self.rows:
            met = "" if row["met"] is None else ("met" if row["met"] else "NOT MET")
            cells = [str(row[k]).ljust(w) for k, w in zip(("figure", "value", "reference", "ratio"), widths)]
            print(" | ".join(cells + [row["target"], met]).rstrip(" |"))

    def write(self):
        document = {"quick": self.quick, "cpus": os.cpu_count(), "load_average_at_end": os.getloadavg(),
                    "clock_resolution_ms": time.clock_getres(time.CLOCK_MONOTONIC) * 1e3,
                    "table": self.rows, "results": self.results}
        with open(os.path.join(self.out, "bench.json"), "w") as f:
            json.dump(document, f, indent=1)
        write_plots(document, self.out)


def micro_medians_ns(report):
    """The median time of each benchmark in Google Benchmark's JSON report, in
    ns; a benchmark that failed has none."""
    to_ns = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    return {b["run_name"]: b["real_time"] * to_ns[b["time_unit"]] for b in report["benchmarks"]
            if b.get("aggregate_name") == "median" and not b.get("error_occurred")}


def ratio(numerator, denominator):
    return f"{numerator / denominator:.2f}x" if denominator > 0 else "n/a"


# ---- the plots ----

PACERS = (("plugin", "plug-in through the host", "tab:blue"), ("pacer", "absolute-deadline pacer", "tab:green"),
          ("ffmpeg", "ffmpeg -re", "tab:red"))
# The resolution of the arrival clock when a run did not record it: 1 ns.
DEFAULT_CLOCK_RESOLUTION_MS = 1e-6


def plots(document):
    """The figures of the plots a run's bench.json has data for, by file name."""
    results = document["results"]
    resolution_ms = document.get("clock_resolution_ms", DEFAULT_CLOCK_RESOLUTION_MS)
    figures = {}
    if "pacing_1x" in results:
        figures["pacing_lateness"] = pacing_plot(results["pacing_1x"], document, resolution_ms)
    if "jump" in results:
        figures["jump_latency"] = jump_plot(results["jump"], document)
    if "scale" in results:
        figures["channel_p99"] = channels_plot(results["scale"], document, resolution_ms)
    return figures


def write_plots(document, out):
    """Each plot as PNG and SVG; the paths written."""
    paths = []
    for name, figure in plots(document).items():
        for extension in ("png", "svg"):
            paths.append(os.path.join(out, f"{name}.{extension}"))
            # "tight" keeps the legends placed below the axes in the file.
            figure.savefig(paths[-1], dpi=100, bbox_inches="tight")
        pyplot.close(figure)
    return paths


def run_caption(document, mbit_s, samples):
    """Which run a plot comes from: 'quick run, 8 Mbit/s recording, 1500 blocks per pacer, 4 CPUs'."""
    kind = "quick run" if document.get("quick") else "full run"
    bitrate = f"{mbit_s:g} Mbit/s recording" if mbit_s else "recording of unrecorded bitrate"
    return f"{kind}, {bitrate}, {samples}, {document.get('cpus', '?')} CPUs"


def duration_label(ms, _position=None):
    """A time given in ms as '50 µs' below a millisecond and '2 ms' from there
    (and, for a clock's resolution, '1 ns' below a microsecond)."""
    if ms <= 0:
        return "0"
    if ms < 1e-3:
        return f"{ms * 1e6:.3g} ns"
    return f"{ms * 1e3:.3g} µs" if ms < 1 else f"{ms:.3g} ms"


def duration_axis(axis):
    """A log axis of times labelled in µs or ms: at 1, 2, 3 and 5 of each decade
    over up to a decade and a half, at 1, 2 and 5 over up to three, at each decade over
    more. Call it once the data are drawn."""
    low, high = axis.get_view_interval()
    decades = math.log10(high / low)
    subs = (1.0, 2.0, 3.0, 5.0) if decades <= 1.5 else (1.0, 2.0, 5.0) if decades <= 3 else (1.0,)
    axis.set_major_locator(ticker.LogLocator(base=10, subs=subs, numticks=30))
    axis.set_major_formatter(ticker.FuncFormatter(duration_label))
    axis.set_minor_formatter(ticker.NullFormatter())


def resolved(values, resolution_ms):
    """The values a log axis can show, and how many lie below the clock's resolution (zeros among them)."""
    shown = [v for v in values if v >= resolution_ms]
    return shown, len(values) - len(shown)


def unresolved_note(count, total, resolution_ms, what):
    return f"{count} of {total} {what} at 0 or below the clock's {duration_label(resolution_ms)} resolution: not drawn"


def survival(values, total):
    """1−CDF: for each value, the share of all samples later than it; the last, 0, cannot show on a log axis."""
    ordered = sorted(values)
    return ordered[:-1], [(len(ordered) - i - 1) / total for i in range(len(ordered) - 1)]


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(q * len(ordered)) - 1))]


def pacing_plot(runs, document, resolution_ms):
    """Lateness over the stream's time, and its distribution as 1−CDF, for the plug-in and the references."""
    figure, (over_time, distribution) = pyplot.subplots(1, 2, figsize=(12, 4.8))
    notes = []
    samples = len(runs["plugin"]["series"]) if "plugin" in runs else 0
    most = max((len(runs[key]["series"]) for key, _, _ in PACERS if key in runs), default=1)
    for layer, (key, label, color) in enumerate(PACERS):
        if key not in runs:
            continue
        series = runs[key]["series"]
        lateness = [y for _, y in series]
        points = [(x, y) for x, y in series if y >= resolution_ms]
        # The plug-in's points on top of the references'.
        over_time.plot([x for x, _ in points], [y for _, y in points], ".", markersize=2, color=color, label=label,
                       zorder=len(PACERS) - layer)
        shown, unresolved = resolved(lateness, resolution_ms)
        if unresolved:
            notes.append(f"{label}: " + unresolved_note(unresolved, len(lateness), resolution_ms, "blocks"))
        xs, ys = survival(shown, len(lateness))
        distribution.plot(xs, ys, drawstyle="steps-post", color=color, label=label)
        for q, marker in ((0.5, "o"), (0.99, "D")):
            at = quantile(lateness, q)
            if at >= resolution_ms:
                distribution.plot([at], [1 - q], marker, color=color, markersize=6, zorder=5)
    for q, name in ((0.5, "p50"), (0.99, "p99")):
        distribution.axhline(1 - q, color="tab:gray", linewidth=0.8, linestyle=":")
        distribution.annotate(name, (1, 1 - q), xycoords=("axes fraction", "data"), xytext=(3, 0),
                              textcoords="offset points", va="center", color="tab:gray")
    over_time.set(title="Lateness of PCR-carrying blocks at 1x", xlabel="stream time (s)", ylabel="lateness",
                  yscale="log")
    distribution.set(title="Its distribution: 1−CDF (p50 ●, p99 ◆)", xlabel="lateness",
                     ylabel="share of blocks later than that", xscale="log", yscale="log",
                     ylim=(0.5 / most, 1.5))
    duration_axis(over_time.yaxis)
    duration_axis(distribution.xaxis)
    for axes in (over_time, distribution):
        axes.grid(True, which="major", alpha=0.3)
    figure.suptitle(run_caption(document, runs.get("recording_mbit_s"), f"{samples} blocks per pacer"))
    figure.tight_layout()
    handles, labels = over_time.get_legend_handles_labels()
    figure.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, 0), ncol=len(labels), markerscale=5)
    if notes:
        figure.text(0.5, -0.08, "\n".join(notes), ha="center", va="top", fontsize="small")
    return figure


def byte_size(value, _position=None):
    """10 MB, 1.5 GB: file sizes in decimal units."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value:.0f} B"


def jump_plot(jump, document):
    """Jump latency on the test platform against the file's size, beside the same reads as plain pread."""
    by_size = jump["by_size"]
    figure, axes = pyplot.subplots(figsize=(7, 4.8))
    sizes = [f["size_bytes"] for f in by_size]
    for quantile_name, color in (("p50", "tab:blue"), ("p99", "tab:orange")):
        axes.plot(sizes, [f["latency_us"][quantile_name] / 1e3 for f in by_size], "o-", color=color,
                  label=f"jump latency {quantile_name}")
    with_pread = [f for f in by_size if "reads_as_pread_us" in f]
    if with_pread:
        axes.plot([f["size_bytes"] for f in with_pread], [f["reads_as_pread_us"]["p50"] / 1e3 for f in with_pread],
                  "s--", color="tab:gray", label="the same reads as plain pread, p50")
    axes.set(title="Jump latency against file size (test platform)", xlabel="file size", ylabel="latency",
             xscale="log", yscale="log")
    axes.xaxis.set_major_locator(ticker.FixedLocator(sizes))
    axes.xaxis.set_major_formatter(ticker.FuncFormatter(byte_size))
    axes.xaxis.set_minor_locator(ticker.NullLocator())
    duration_axis(axes.yaxis)
    axes.grid(True, which="major", alpha=0.3)
    jumps = by_size[0]["latency_us"]["samples"] if by_size else 0
    figure.suptitle(run_caption(document, jump.get("recording_mbit_s"), f"{jumps} jumps per size"))
    figure.tight_layout()
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.15), ncol=3)
    return figure


def channels_plot(scale, document, resolution_ms):
    """Each channel's lateness p99 against how many channels play at once."""
    by_count = scale["by_channel_count"]
    figure, axes = pyplot.subplots(figsize=(7, 4.8))
    counts = [run["channels"] for run in by_count]
    unresolved = 0
    for run in by_count:
        p99s, below = resolved(run["per_channel_p99_ms"], resolution_ms)
        unresolved += below
        axes.plot([run["channels"]] * len(p99s), p99s, "_", color="tab:gray", alpha=0.4, markersize=12)
    for field, label, color in (("max", "worst channel", "tab:red"), ("p50", "median channel", "tab:blue")):
        points = [(run["channels"], run["channel_p99_ms"][field]) for run in by_count
                  if run["channel_p99_ms"][field] >= resolution_ms]
        axes.plot([c for c, _ in points], [v for _, v in points], "o-", color=color, label=label)
    axes.plot([], [], "_", color="tab:gray", label="each channel")
    axes.set(title="Per-channel lateness p99 on 2 CPUs (a reading and a control thread each)",
             xlabel="channels", ylabel="lateness p99", xscale="log", yscale="log")
    axes.xaxis.set_major_locator(ticker.FixedLocator(counts))
    axes.xaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _position: f"{value:.0f}"))
    axes.xaxis.set_minor_locator(ticker.NullLocator())
    duration_axis(axes.yaxis)
    axes.grid(True, which="major", alpha=0.3)
    total = sum(len(run["per_channel_p99_ms"]) for run in by_count)
    figure.suptitle(run_caption(document, scale.get("recording_mbit_s"), f"{total} channel p99s"))
    figure.tight_layout()
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.15), ncol=3)
    if unresolved:
        figure.text(0.5, -0.1, unresolved_note(unresolved, total, resolution_ms, "channel p99s"), ha="center",
                    va="top", fontsize="small")
    return figure


def write_in_real_time(recording, path, written, stream_s):
    """Appends the rest of the recording to the file at its byte rate, in
    chunks of odd sizes, as a recorder still writing it."""
    rate = len(recording) / stream_s
    sizes = [1512, 16, 8000, 488, 30136, 39992, 8, 4512]
    start, base, i = time.monotonic(), written, 0
    with open(path, "ab") as f:
        while written < len(recording):
            chunk = recording[written:written + sizes[i % len(sizes)]]
            i += 1
            delay = start + (written + len(chunk) - base) / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            f.write(chunk)
            f.flush()
            written += len(chunk)


# Figure names for --only, in the order they run.
FIGURES = {"micro": Bench.micro, "memory": Bench.memory, "open": Bench.open_and_jump,
           "restarts": Bench.restarts, "moves": Bench.moves, "delivery": Bench.delivery,
           "scale": Bench.scale, "pacing": Bench.pacing, "growing": Bench.growing}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", help="the Release build tree")
    parser.add_argument("--out", default="bench-results", help="where the JSON, the plots and the logs go")
    parser.add_argument("--quick", action="store_true", help="60 s recordings instead of 10 min ones")
    parser.add_argument("--only", default=",".join(FIGURES), help="comma-separated: " + ",".join(FIGURES))
    parser.add_argument("--replot", metavar="BENCH_JSON", help="only draw the plots of that run again")
    args = parser.parse_args()
    if args.replot:
        with open(args.replot) as f:
            document = json.load(f)
        os.makedirs(args.out, exist_ok=True)
        for path in write_plots(document, args.out):
            print(path)
        return
    if not args.build:
        parser.error("--build is required unless --replot is given")
    unknown = set(args.only.split(",")) - set(FIGURES)
    if unknown:
        parser.error("unknown figure: " + ",".join(sorted(unknown)))
    bench = Bench(args.build, args.out, args.quick)
    bench.recordings()
    for figure in args.only.split(","):
        # What else ran on the machine meanwhile, to judge the absolute times by.
        bench.results.setdefault("load_average_at_start", {})[figure] = os.getloadavg()
        FIGURES[figure](bench)
    bench.table()
    bench.print_table()
    bench.write()
    print(f"\nraw data and plots in {bench.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
