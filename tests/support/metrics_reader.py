#!/usr/bin/python3
"""Reads metrics in the Prometheus text exposition format with a real parser
of the format, for the tests of 'tarncascade metrics'.

  metrics_reader.py parse FILE
      parses FILE with Debian's python3-prometheus-client and prints one JSON
      object per sample: {"name", "labels", "value"}; exit 1 when it does not
      parse, 77 when the parser is not installed.
  metrics_reader.py node-exporter EXPORTER DIR
      starts the node exporter on 127.0.0.1 at a free port with only its
      textfile collector, pointed at DIR; reads its /metrics once the file
      collector has answered, stops the exporter (bounded time) and prints the
      samples as above, the exporter's own series about the textfile
      collector among them; exit 77 when the exporter cannot be run here.
"""
import json
import socket
import subprocess
import sys
import time
import urllib.request


def samples(text):
    from prometheus_client.parser import text_string_to_metric_families
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            yield {"name": sample.name, "labels": sample.labels, "value": sample.value}


def print_samples(text):
    for sample in samples(text):
        print(json.dumps(sample, ensure_ascii=True))


def parse(path):
    try:
        import prometheus_client.parser  # noqa: F401
    except ImportError:
        print("python3-prometheus-client is not installed")
        return 77
    with open(path, "rb") as source:
        text = source.read().decode("utf-8")
    try:
        print_samples(text)
    except Exception as error:  # the parser's own complaint, whatever its class
        print("does not parse: %r" % (error,))
        return 1
    return 0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def node_exporter(exporter, folder):
    for attempt in range(3):
        port = free_port()
        try:
            process = subprocess.Popen(
                [exporter, "--web.listen-address=127.0.0.1:%d" % port, "--collector.disable-defaults",
                 "--collector.textfile", "--collector.textfile.directory=" + folder,
                 "--web.disable-exporter-metrics"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as error:
            print("cannot start %s: %s" % (exporter, error))
            return 77
        try:
            text = None
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and process.poll() is None:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as answer:
                        text = answer.read().decode("utf-8")
                    break
                except OSError:
                    time.sleep(0.1)
            if text is not None:
                print_samples(text)
                return 0
        finally:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)
        # Another program took the port between the probe and the start: again.
    print("the node exporter never answered")
    return 1


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "parse":
        return parse(sys.argv[2])
    if len(sys.argv) == 4 and sys.argv[1] == "node-exporter":
        return node_exporter(sys.argv[2], sys.argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
