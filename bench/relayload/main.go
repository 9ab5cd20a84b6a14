// Command relayload drives a webhook relay on loopback (korvo-relay or the Go peer in
// ../go_relay_peer; both speak POST /register and POST /hooks/forge) for bench/relay.sh:
//
//  1. starts the sinks, HTTP listeners on 127.0.0.1 (one per matching target, at most -sinks)
//     that answer every POST with 200 and note when each delivery (X-Korvo-Delivery) arrived;
//  2. registers -match wildcard registrations for -repo (each a distinct URL on the sink:
//     every webhook goes to each of them) and -other registrations for issues of the same
//     repository that no webhook names (matched against, never delivered to); times each
//     registration;
//  3. sends -webhooks signed copies of -body (an issue_comment delivery of the forge), each
//     with a new delivery ID, one at a time, one every -interval, over one keep-alive
//     connection, and waits (at most -wait) until every matching target has every event.
//
// Prints one line: RESULT key=value ... (registration latency, delivery latency from the
// webhook's send to the target's handler over every event and target, and the spread of a
// webhook's fan-out: from its send to the last of its targets).
// Every address is 127.0.0.1; the loops are bounded by the flags.
package main

import (
	"bytes"
	"crypto/hmac"
	"crypto/sha256"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"sort"
	"strings"
	"sync"
	"time"
)

type sink struct {
	mu      sync.Mutex
	arrived map[string][]time.Time // delivery ID -> arrival times
	total   int
	cond    *sync.Cond
}

func (s *sink) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	_, _ = io.Copy(io.Discard, r.Body)
	now := time.Now()
	id := r.Header.Get("X-Korvo-Delivery")
	s.mu.Lock()
	s.arrived[id] = append(s.arrived[id], now)
	s.total++
	s.cond.Broadcast()
	s.mu.Unlock()
}

func pct(xs []float64, p float64) float64 {
	if len(xs) == 0 {
		return 0
	}
	i := int(p * float64(len(xs)))
	if i >= len(xs) {
		i = len(xs) - 1
	}
	return xs[i]
}

func ms(d time.Duration) float64 { return float64(d) / 1e6 }

func main() {
	relay := flag.String("relay", "", "relay base URL, http://127.0.0.1:PORT")
	secret := flag.String("secret", "", "webhook secret")
	bodyFile := flag.String("body", "", "webhook body (issue_comment delivery)")
	repo := flag.String("repo", "korvo-admin/demo", "repository of the webhook")
	match := flag.Int("match", 50, "wildcard registrations (every webhook goes to each)")
	other := flag.Int("other", 0, "registrations for issues no webhook names")
	webhooks := flag.Int("webhooks", 200, "webhooks to send")
	interval := flag.Duration("interval", 20*time.Millisecond, "pace of the webhooks")
	wait := flag.Duration("wait", 60*time.Second, "longest wait for the deliveries")
	sinks := flag.Int("sinks", 1000, "most listeners for the matching targets (one each up to this)")
	flag.Parse()
	if !strings.HasPrefix(*relay, "http://127.0.0.1:") {
		log.Fatal("-relay must be http://127.0.0.1:PORT")
	}
	body, err := os.ReadFile(*bodyFile)
	if err != nil {
		log.Fatal(err)
	}
	mac := hmac.New(sha256.New, []byte(*secret))
	mac.Write(body)
	signature := hex.EncodeToString(mac.Sum(nil))

	s := &sink{arrived: map[string][]time.Time{}}
	s.cond = sync.NewCond(&s.mu)
	// One listener per matching target (as each slot is a listener of its own), at most
	// -sinks; the registrations that never match share the first.
	n := *match
	if *sinks > 0 && n > *sinks {
		n = *sinks
	}
	if n < 1 {
		n = 1
	}
	var sinkURLs []string
	for i := 0; i < n; i++ {
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			log.Fatal(err)
		}
		go func() { _ = http.Serve(ln, s) }()
		sinkURLs = append(sinkURLs, "http://"+ln.Addr().String())
	}
	sinkURL := sinkURLs[0]

	client := &http.Client{Timeout: 30 * time.Second}
	post := func(url string, headers map[string]string, payload []byte) (time.Duration, error) {
		req, err := http.NewRequest(http.MethodPost, url, bytes.NewReader(payload))
		if err != nil {
			return 0, err
		}
		req.Header.Set("Content-Type", "application/json")
		for k, v := range headers {
			req.Header.Set(k, v)
		}
		t0 := time.Now()
		res, err := client.Do(req)
		if err != nil {
			return 0, err
		}
		answer, _ := io.ReadAll(res.Body)
		res.Body.Close()
		if res.StatusCode != http.StatusOK {
			return 0, fmt.Errorf("%s: HTTP %d: %s", url, res.StatusCode, bytes.TrimSpace(answer))
		}
		return time.Since(t0), nil
	}

	// Registrations: the non-matching ones first, so that the matching ones are the last
	// records a linear match walks to.
	var regMs []float64
	regStart := time.Now()
	for i := 0; i < *other; i++ {
		d, err := post(*relay+"/register", nil, []byte(fmt.Sprintf(
			`{"repo":%q,"issue":%d,"url":"%s/other/%d"}`, *repo, 100000+i, sinkURL, i)))
		if err != nil {
			log.Fatal(err)
		}
		regMs = append(regMs, ms(d))
	}
	for i := 0; i < *match; i++ {
		d, err := post(*relay+"/register", nil, []byte(fmt.Sprintf(
			`{"repo":%q,"url":"%s/target/%d"}`, *repo, sinkURLs[i%len(sinkURLs)], i)))
		if err != nil {
			log.Fatal(err)
		}
		regMs = append(regMs, ms(d))
	}
	regTotal := time.Since(regStart)
	last := regMs
	if len(last) > 100 {
		last = last[len(last)-100:]
	}
	lastSorted := append([]float64(nil), last...)
	sort.Float64s(lastSorted)

	sent := map[string]time.Time{}
	var hookMs []float64
	for i := 0; i < *webhooks; i++ {
		id := fmt.Sprintf("load-%d", i)
		t0 := time.Now()
		s.mu.Lock()
		sent[id] = t0
		s.mu.Unlock()
		d, err := post(*relay+"/hooks/forge", map[string]string{
			"X-Gitea-Event":      "issue_comment",
			"X-Gitea-Event-Type": "issue_comment",
			"X-Gitea-Delivery":   id,
			"X-Gitea-Signature":  signature,
		}, body)
		if err != nil {
			log.Fatal(err)
		}
		hookMs = append(hookMs, ms(d))
		time.Sleep(time.Until(t0.Add(*interval)))
	}
	want := *match * *webhooks
	deadline := time.Now().Add(*wait)
	go func() {
		time.Sleep(*wait)
		s.mu.Lock()
		s.cond.Broadcast()
		s.mu.Unlock()
	}()
	s.mu.Lock()
	for s.total < want && time.Now().Before(deadline) {
		s.cond.Wait()
	}
	var lat, spread []float64
	got := 0
	for id, times := range s.arrived {
		t0, ok := sent[id]
		if !ok {
			continue
		}
		var latest time.Duration
		for _, t := range times {
			d := t.Sub(t0)
			lat = append(lat, ms(d))
			if d > latest {
				latest = d
			}
			got++
		}
		if len(times) == *match {
			spread = append(spread, ms(latest))
		}
	}
	s.mu.Unlock()
	sort.Float64s(lat)
	sort.Float64s(spread)
	sort.Float64s(hookMs)
	fmt.Printf("RESULT registrations=%d reg_total_s=%.2f reg_last100_p50_ms=%.3f reg_last100_p99_ms=%.3f "+
		"webhooks=%d hook_p50_ms=%.3f hook_p99_ms=%.3f deliveries=%d want=%d "+
		"lat_p50_ms=%.2f lat_p99_ms=%.2f lat_max_ms=%.2f fanout_done_p50_ms=%.2f fanout_done_p99_ms=%.2f\n",
		len(regMs), regTotal.Seconds(), pct(lastSorted, 0.5), pct(lastSorted, 0.99),
		*webhooks, pct(hookMs, 0.5), pct(hookMs, 0.99), got, want,
		pct(lat, 0.5), pct(lat, 0.99), pct(lat, 1), pct(spread, 0.5), pct(spread, 0.99))
	if got != want {
		os.Exit(1)
	}
}
