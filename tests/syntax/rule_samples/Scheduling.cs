using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using static System.Math;
using JobMap = System.Collections.Generic.Dictionary<System.Guid, Acme.Scheduling.Core.Job>;

namespace Acme.Scheduling.Core
{
    using Clock = System.Func<System.DateTimeOffset>;

    public delegate void JobEventHandler(object sender, JobEventArgs args);

    public delegate TResult Step<in TInput, out TResult>(TInput input);

    public enum JobState
    {
        Pending,
        Running,
        Succeeded,
        Failed,
        Cancelled,
    }

    [Flags]
    public enum JobOptions
    {
        None = 0,
        Retry = 1 << 0,
        Exclusive = 1 << 1,
        LowPriority = 1 << 2,
    }

    public readonly record struct JobId(Guid Value)
    {
        public static JobId New() => new(Guid.NewGuid());

        public override string ToString() => Value.ToString("N")[..8];
    }

    public record Schedule(TimeSpan Interval, DateTimeOffset? Start = null)
    {
        public static Schedule Every(TimeSpan interval) => new(interval);

        public DateTimeOffset NextAfter(DateTimeOffset moment)
        {
            var start = Start ?? moment;
            if (moment < start)
            {
                return start;
            }
            var elapsed = moment - start;
            var periods = (long)Ceiling(elapsed.Ticks / (double)Interval.Ticks);
            return start + TimeSpan.FromTicks(Interval.Ticks * Max(periods, 1));
        }
    }

    public sealed class JobEventArgs : EventArgs
    {
        public JobEventArgs(Job job, JobState previous)
        {
            Job = job;
            Previous = previous;
        }

        public Job Job { get; }

        public JobState Previous { get; }
    }

    public interface IJob
    {
        string Name { get; }

        Task<JobResult> RunAsync(JobContext context, CancellationToken token);

        bool CanRetry(Exception error) => error is TimeoutException;
    }

    public interface IJobStore<TKey> where TKey : notnull
    {
        Job? Find(TKey key);

        void Save(Job job);

        IEnumerable<Job> Due(DateTimeOffset now);
    }

    public abstract record JobResult
    {
        public sealed record Success(TimeSpan Elapsed) : JobResult;

        public sealed record Failure(string Message, Exception? Error = null) : JobResult;

        public static JobResult From(Exception error) => new Failure(error.Message, error);
    }

    public struct Backoff
    {
        private readonly TimeSpan initial;
        private readonly double factor;

        public Backoff(TimeSpan initial, double factor = 2.0)
        {
            this.initial = initial;
            this.factor = factor;
        }

        public TimeSpan Delay(int attempt) => TimeSpan.FromMilliseconds(initial.TotalMilliseconds * Pow(factor, attempt));

        public static Backoff operator *(Backoff backoff, double scale) =>
            new(TimeSpan.FromMilliseconds(backoff.initial.TotalMilliseconds * scale), backoff.factor);
    }

    public class JobContext
    {
        private readonly Dictionary<string, object> items = new();

        public JobContext(Job job, Clock clock)
        {
            Job = job;
            Clock = clock;
        }

        public Job Job { get; }

        public Clock Clock { get; }

        public object? this[string key]
        {
            get => items.TryGetValue(key, out var value) ? value : null;
            set
            {
                if (value is null)
                {
                    items.Remove(key);
                }
                else
                {
                    items[key] = value;
                }
            }
        }

        public T Get<T>(string key, T fallback = default!) => this[key] is T value ? value : fallback;
    }

    public class Job
    {
        private readonly IJob work;
        private int attempts;

        public Job(IJob work, Schedule schedule, JobOptions options = JobOptions.None)
        {
            this.work = work ?? throw new ArgumentNullException(nameof(work));
            Schedule = schedule;
            Options = options;
            Id = JobId.New();
        }

        public JobId Id { get; }

        public string Name => work.Name;

        public Schedule Schedule { get; }

        public JobOptions Options { get; }

        public JobState State { get; private set; } = JobState.Pending;

        public DateTimeOffset? LastRun { get; private set; }

        public int Attempts => attempts;

        public event JobEventHandler? StateChanged;

        public async Task<JobResult> RunAsync(Clock clock, CancellationToken token)
        {
            var context = new JobContext(this, clock);
            var watch = Stopwatch.StartNew();
            Transition(JobState.Running);
            try
            {
                Interlocked.Increment(ref attempts);
                var result = await work.RunAsync(context, token).ConfigureAwait(false);
                Transition(result is JobResult.Success ? JobState.Succeeded : JobState.Failed);
                return result;
            }
            catch (OperationCanceledException)
            {
                Transition(JobState.Cancelled);
                return new JobResult.Failure("cancelled");
            }
            catch (Exception error) when (Options.HasFlag(JobOptions.Retry) && work.CanRetry(error))
            {
                Transition(JobState.Pending);
                return JobResult.From(error);
            }
            finally
            {
                LastRun = clock();
                Debug.WriteLine($"{Name} ran for {watch.Elapsed}");
            }
        }

        private void Transition(JobState next)
        {
            var previous = State;
            State = next;
            StateChanged?.Invoke(this, new JobEventArgs(this, previous));
        }

        public override string ToString() => $"{Name} ({Id}, {State})";
    }

    namespace Storage
    {
        public class MemoryJobStore : IJobStore<JobId>
        {
            private readonly ConcurrentDictionary<JobId, Job> jobs = new();

            public Job? Find(JobId key) => jobs.TryGetValue(key, out var job) ? job : null;

            public void Save(Job job) => jobs[job.Id] = job;

            public IEnumerable<Job> Due(DateTimeOffset now)
            {
                foreach (var job in jobs.Values)
                {
                    var last = job.LastRun ?? DateTimeOffset.MinValue;
                    if (job.State == JobState.Pending && job.Schedule.NextAfter(last) <= now)
                    {
                        yield return job;
                    }
                }
            }

            public int Count => jobs.Count;
        }

        internal sealed class JournalStore : MemoryJobStore, IDisposable
        {
            private readonly StringBuilder journal = new();
            private bool disposed;

            public JournalStore(string name)
            {
                journal.AppendLine($"# journal {name}");
            }

            ~JournalStore()
            {
                Dispose();
            }

            public new void Save(Job job)
            {
                journal.AppendLine($"save {job.Id}");
                base.Save(job);
            }

            public void Dispose()
            {
                if (disposed)
                {
                    return;
                }
                disposed = true;
                journal.Clear();
                GC.SuppressFinalize(this);
            }

            public string Text => journal.ToString();
        }
    }
}

namespace Acme.Scheduling.Runtime
{
    using Acme.Scheduling.Core;
    using Acme.Scheduling.Core.Storage;
    using Filter = System.Predicate<Acme.Scheduling.Core.Job>;

    public sealed class Scheduler : IAsyncDisposable
    {
        private readonly IJobStore<JobId> store;
        private readonly Func<DateTimeOffset> clock;
        private readonly SemaphoreSlim gate;
        private readonly CancellationTokenSource stopping = new();
        private readonly List<Task> running = new();
        private readonly Func<Job, bool> isExclusive = job => job.Options.HasFlag(JobOptions.Exclusive);
        private readonly Action<string> trace = delegate (string message) { Debug.WriteLine(message); };
        private readonly Func<int> defaultWorkers = (Func<int>)(() => Environment.ProcessorCount);
        private readonly Func<int, int> twice = (x) => x * 2, thrice = x => x * 3;

        public Scheduler(IJobStore<JobId> store, Func<DateTimeOffset>? clock = null, int workers = 0)
        {
            this.store = store;
            this.clock = clock ?? (() => DateTimeOffset.UtcNow);
            gate = new SemaphoreSlim(workers > 0 ? workers : defaultWorkers());
        }

        public event EventHandler<JobResult>? Completed;

        public Filter Admit { get; set; } = _ => true;

        public void Add(Job job)
        {
            job.StateChanged += OnStateChanged;
            store.Save(job);
        }

        public async Task TickAsync()
        {
            var now = clock();
            foreach (var job in store.Due(now).Where(j => Admit(j)))
            {
                await gate.WaitAsync(stopping.Token).ConfigureAwait(false);
                running.Add(RunOne(job));
            }

            async Task RunOne(Job job)
            {
                try
                {
                    var result = await job.RunAsync(() => clock(), stopping.Token).ConfigureAwait(false);
                    Completed?.Invoke(this, result);
                }
                finally
                {
                    gate.Release();
                }
            }
        }

        public async Task RunAsync(TimeSpan period)
        {
            using var timer = new PeriodicTimer(period);
            while (await timer.WaitForNextTickAsync(stopping.Token).ConfigureAwait(false))
            {
                await TickAsync().ConfigureAwait(false);
                running.RemoveAll(t => t.IsCompleted);
            }
        }

        private void OnStateChanged(object sender, JobEventArgs args)
        {
            var describe = (JobEventArgs e) => $"{e.Job.Name}: {e.Previous} -> {e.Job.State}";
            trace(describe(args));
        }

        public async ValueTask DisposeAsync()
        {
            stopping.Cancel();
            try
            {
                await Task.WhenAll(running).ConfigureAwait(false);
            }
            catch (OperationCanceledException)
            {
            }
            stopping.Dispose();
            gate.Dispose();
        }
    }

    public static class JobExtensions
    {
        public static bool IsFinished(this Job job) =>
            job.State is JobState.Succeeded or JobState.Failed or JobState.Cancelled;

        public static IEnumerable<Job> Named(this IEnumerable<Job> jobs, string prefix) =>
            jobs.Where(j => j.Name.StartsWith(prefix, StringComparison.Ordinal));

        public static string Describe(this JobResult result) => result switch
        {
            JobResult.Success s => $"ok in {s.Elapsed.TotalMilliseconds:F0} ms",
            JobResult.Failure { Error: TimeoutException } => "timed out",
            JobResult.Failure f => $"failed: {f.Message}",
            _ => "unknown",
        };

        public static TResult Then<TInput, TMiddle, TResult>(
            this Step<TInput, TMiddle> first, Step<TMiddle, TResult> second, TInput input) =>
            second(first(input));
    }

    public class LambdaJob : IJob
    {
        private readonly Func<JobContext, CancellationToken, Task> body;

        public LambdaJob(string name, Func<JobContext, CancellationToken, Task> body)
        {
            Name = name;
            this.body = body;
        }

        public string Name { get; }

        public async Task<JobResult> RunAsync(JobContext context, CancellationToken token)
        {
            var watch = Stopwatch.StartNew();
            await body(context, token).ConfigureAwait(false);
            return new JobResult.Success(watch.Elapsed);
        }
    }

    public partial class Report
    {
        private readonly List<(string Name, JobResult Result)> rows = new();

        public void Add(string name, JobResult result) => rows.Add((name, result));

        public partial string Render();
    }

    public partial class Report
    {
        public partial string Render()
        {
            var text = new StringBuilder();
            static string Pad(string value, int width) => value.Length >= width ? value : value.PadRight(width);
            foreach (var (name, result) in rows.OrderBy(r => r.Name))
            {
                text.Append(Pad(name, 24)).AppendLine(result.Describe());
            }
            return text.ToString();
        }

        public class Summary
        {
            public int Succeeded { get; init; }

            public int Failed { get; init; }

            public static Summary Of(Report report)
            {
                int Count<T>() where T : JobResult => report.rows.Count(r => r.Result is T);
                return new Summary { Succeeded = Count<JobResult.Success>(), Failed = Count<JobResult.Failure>() };
            }

            public override string ToString() => $"{Succeeded} ok, {Failed} failed";
        }
    }

    public class Pool<T> where T : class, new()
    {
        private readonly ConcurrentBag<T> items = new();
        private readonly Func<T> factory;
        private readonly Action<T>? reset;

        public Pool(Func<T>? factory = null, Action<T>? reset = null)
        {
            this.factory = factory ?? (() => new T());
            this.reset = reset;
        }

        public T Rent() => items.TryTake(out var item) ? item : factory();

        public void Return(T item)
        {
            reset?.Invoke(item);
            items.Add(item);
        }

        public Lease Borrow() => new(this, Rent());

        public readonly struct Lease : IDisposable
        {
            private readonly Pool<T> owner;

            public Lease(Pool<T> owner, T value)
            {
                this.owner = owner;
                Value = value;
            }

            public T Value { get; }

            public void Dispose() => owner.Return(Value);
        }
    }

    public static class Program
    {
        private static readonly Func<string, IJob> Echo = name =>
            new LambdaJob(name, (context, token) =>
            {
                Console.WriteLine($"{name} at {context.Clock():O}");
                return Task.CompletedTask;
            });

        public static async Task<int> Main(string[] args)
        {
            var store = new MemoryJobStore();
            await using var scheduler = new Scheduler(store, workers: 2);
            var report = new Report();
            scheduler.Completed += (sender, result) => report.Add(sender?.ToString() ?? "?", result);

            var names = args.Length > 0 ? args : new[] { "backup", "cleanup", "metrics" };
            foreach (var name in names)
            {
                scheduler.Add(new Job(Echo(name), Schedule.Every(TimeSpan.FromSeconds(1)), JobOptions.Retry));
            }

            EventHandler<JobResult> log = delegate (object? sender, JobResult result)
            {
                Console.WriteLine(result.Describe());
            };
            scheduler.Completed += log;

            await scheduler.TickAsync();
            var total = 0;
            var count = names.Length;
            Console.Write(report.Render());
            Console.WriteLine(Report.Summary.Of(report));
            return total + count > 0 ? 0 : 1;
        }
    }
}
