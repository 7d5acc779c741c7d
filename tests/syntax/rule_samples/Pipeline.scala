package org.example
package streams

import scala.annotation.tailrec
import scala.collection.immutable.Queue
import scala.collection.mutable
import scala.concurrent.duration._
import scala.concurrent.{ExecutionContext, Future}
import scala.util.{Failure, Success, Try}

/** Records flowing through a pipeline, keyed and timestamped. */
final case class Record[+A](key: String, value: A, timestamp: Long) {
  def map[B](f: A => B): Record[B] = copy(value = f(value))

  def withTimestamp(ts: Long): Record[A] = copy(timestamp = ts)
}

object Record {
  type Key = String

  def of[A](key: Key, value: A): Record[A] = Record(key, value, System.currentTimeMillis())

  implicit def ordering[A]: Ordering[Record[A]] = Ordering.by(_.timestamp)

  val byKey = (r: Record[_]) => r.key
}

sealed trait Signal

object Signal {
  case object Start extends Signal
  case object Stop extends Signal
  final case class Pause(duration: FiniteDuration) extends Signal
  final case class Fail(reason: String, cause: Option[Throwable] = None) extends Signal

  def parse(text: String): Option[Signal] = text.trim.toLowerCase match {
    case "start" => Some(Start)
    case "stop"  => Some(Stop)
    case other if other.startsWith("pause ") =>
      Try(other.drop(6).toLong).toOption.map(ms => Pause(ms.millis))
    case _ => None
  }
}

sealed abstract class Priority(val level: Int) extends Ordered[Priority] {
  def compare(that: Priority): Int = level.compare(that.level)
}

object Priority {
  case object Low extends Priority(0)
  case object Normal extends Priority(5)
  case object High extends Priority(10)

  val values: Seq[Priority] = Seq(Low, Normal, High)

  def fromLevel(level: Int): Priority = values.minBy(p => math.abs(p.level - level))
}

trait Source[+A] {
  def name: String

  def poll(max: Int): Seq[Record[A]]

  def isExhausted: Boolean

  def close(): Unit = ()
}

trait Sink[-A] {
  def write(records: Seq[Record[A]]): Int

  def flush(): Unit
}

trait Stage[-A, +B] { self =>
  type Out = B

  def process(record: Record[A]): Seq[Record[B]]

  def andThen[C](next: Stage[B, C]): Stage[A, C] = new Stage[A, C] {
    def process(record: Record[A]): Seq[Record[C]] = self.process(record).flatMap(next.process)
  }

  def name: String = getClass.getSimpleName
}

object Stage {
  def map[A, B](f: A => B): Stage[A, B] = new Stage[A, B] {
    def process(record: Record[A]): Seq[Record[B]] = Seq(record.map(f))
    override def name: String = "map"
  }

  def filter[A](p: A => Boolean): Stage[A, A] = new Stage[A, A] {
    def process(record: Record[A]): Seq[Record[A]] = if (p(record.value)) Seq(record) else Seq.empty
  }

  def flatMap[A, B](f: A => Seq[B]): Stage[A, B] = new Stage[A, B] {
    def process(record: Record[A]): Seq[Record[B]] = f(record.value).map(v => record.map(_ => v))
  }

  def identity[A]: Stage[A, A] = filter(_ => true)
}

class SeqSource[A](val name: String, items: Seq[A]) extends Source[A] {
  private var remaining: List[A] = items.toList
  private var counter = 0L

  def poll(max: Int): Seq[Record[A]] = {
    val (taken, rest) = remaining.splitAt(max)
    remaining = rest
    taken.map { item =>
      counter += 1
      Record(s"$name-$counter", item, counter)
    }
  }

  def isExhausted: Boolean = remaining.isEmpty
}

class BufferSink[A](capacity: Int) extends Sink[A] {
  private val buffer = mutable.ArrayBuffer.empty[Record[A]]
  private val flushed = mutable.ListBuffer.empty[Seq[Record[A]]]

  def write(records: Seq[Record[A]]): Int = {
    val room = capacity - buffer.size
    val accepted = records.take(room)
    buffer ++= accepted
    if (buffer.size >= capacity) flush()
    accepted.size
  }

  def flush(): Unit = {
    if (buffer.nonEmpty) {
      flushed += buffer.toList
      buffer.clear()
    }
  }

  def batches: List[Seq[Record[A]]] = flushed.toList

  def contents: Seq[A] = flushed.flatten.map(_.value).toSeq
}

abstract class Window[A](val size: Int) {
  protected var items: Queue[Record[A]] = Queue.empty

  def add(record: Record[A]): Option[Seq[Record[A]]]

  def pending: Int = items.size
}

class TumblingWindow[A](size: Int) extends Window[A](size) {
  def add(record: Record[A]): Option[Seq[Record[A]]] = {
    items = items.enqueue(record)
    if (items.size == size) {
      val full = items.toSeq
      items = Queue.empty
      Some(full)
    } else None
  }
}

class SlidingWindow[A](size: Int, step: Int) extends Window[A](size) {
  require(step > 0 && step <= size, "step must be within the window")

  def add(record: Record[A]): Option[Seq[Record[A]]] = {
    items = items.enqueue(record)
    if (items.size < size) None
    else {
      val full = items.toSeq
      items = items.drop(step)
      Some(full)
    }
  }
}

final class Metrics {
  private val counters = mutable.Map.empty[String, Long].withDefaultValue(0L)
  private val timings = mutable.Map.empty[String, Vector[Long]].withDefaultValue(Vector.empty)

  def increment(name: String, by: Long = 1L): Unit = counters(name) += by

  def time[T](name: String)(block: => T): T = {
    val start = System.nanoTime()
    try block
    finally timings(name) = timings(name) :+ (System.nanoTime() - start)
  }

  def count(name: String): Long = counters(name)

  def mean(name: String): Option[Double] = {
    val samples = timings(name)
    if (samples.isEmpty) None else Some(samples.sum.toDouble / samples.size)
  }

  def report: String = {
    def line(name: String, value: Long): String = f"$name%-20s $value%10d"
    counters.toSeq.sortBy(_._1).map { case (n, v) => line(n, v) }.mkString("\n")
  }
}

class Pipeline[A, B](source: Source[A], stage: Stage[A, B], sink: Sink[B], batch: Int = 64) {
  private val metrics = new Metrics
  @volatile private var running = false

  val onSignal: Signal => Unit = {
    case Signal.Start       => running = true
    case Signal.Stop        => running = false
    case Signal.Pause(d)    => Thread.sleep(d.toMillis)
    case Signal.Fail(r, _)  => throw new IllegalStateException(r)
  }

  def runOnce(): Int = metrics.time("batch") {
    val records = source.poll(batch)
    metrics.increment("read", records.size.toLong)
    val out = records.flatMap(stage.process)
    val written = sink.write(out)
    metrics.increment("written", written.toLong)
    written
  }

  @tailrec
  final def drain(total: Int = 0): Int =
    if (source.isExhausted) {
      sink.flush()
      total
    } else drain(total + runOnce())

  def runAsync()(implicit ec: ExecutionContext): Future[Int] = Future {
    running = true
    val result = drain()
    running = false
    result
  }

  def stats: Metrics = metrics
}

object Pipeline {
  def apply[A, B](source: Source[A], stage: Stage[A, B], sink: Sink[B]): Pipeline[A, B] =
    new Pipeline(source, stage, sink)

  class Builder[A] private[Pipeline] (source: Source[A]) {
    def via[B](stage: Stage[A, B]): Routed[B] = new Routed(stage)

    class Routed[B](stage: Stage[A, B]) {
      def to(sink: Sink[B]): Pipeline[A, B] = Pipeline(source, stage, sink)
    }
  }

  def from[A](source: Source[A]): Builder[A] = new Builder(source)
}

package codecs {
  trait Codec[T] {
    def encode(value: T): String

    def decode(text: String): Either[String, T]
  }

  object Codec {
    def apply[T](implicit codec: Codec[T]): Codec[T] = codec

    implicit val intCodec: Codec[Int] = new Codec[Int] {
      def encode(value: Int): String = value.toString

      def decode(text: String): Either[String, Int] =
        text.toIntOption.toRight(s"not a number: $text")
    }

    implicit val stringCodec: Codec[String] = new Codec[String] {
      def encode(value: String): String = value

      def decode(text: String): Either[String, String] = Right(text)
    }

    implicit def listCodec[T](implicit inner: Codec[T]): Codec[List[T]] = new Codec[List[T]] {
      def encode(value: List[T]): String = value.map(inner.encode).mkString(",")

      def decode(text: String): Either[String, List[T]] = {
        val parts = if (text.isEmpty) Nil else text.split(",").toList
        parts.foldRight[Either[String, List[T]]](Right(Nil)) { (part, acc) =>
          for {
            xs <- acc
            x  <- inner.decode(part)
          } yield x :: xs
        }
      }
    }
  }

  object syntax {
    implicit class EncodeOps[T](private val value: T) extends AnyVal {
      def encoded(implicit codec: Codec[T]): String = codec.encode(value)
    }

    implicit class DecodeOps(private val text: String) extends AnyVal {
      def decodeAs[T](implicit codec: Codec[T]): Either[String, T] = codec.decode(text)
    }
  }
}

package object util {
  type Millis = Long

  val now = () => System.currentTimeMillis()

  def elapsed(since: Millis): Millis = now() - since
}

object Retry {
  final case class Policy(attempts: Int, delay: FiniteDuration, backoff: Double = 2.0) {
    def next: Policy = copy(attempts = attempts - 1, delay = (delay * backoff).asInstanceOf[FiniteDuration])
  }

  val default: Policy = Policy(3, 100.millis)

  def apply[T](policy: Policy = default)(op: => T): Try[T] = {
    @tailrec
    def loop(p: Policy, errors: List[Throwable]): Try[T] = Try(op) match {
      case s @ Success(_) => s
      case Failure(e) if p.attempts > 1 =>
        Thread.sleep(p.delay.toMillis)
        loop(p.next, e :: errors)
      case f @ Failure(_) => f
    }
    loop(policy, Nil)
  }

  val isTransient = (e: Throwable) => e.isInstanceOf[java.io.IOException]
}

class Scheduler(threads: Int) {
  private val queue = new java.util.concurrent.LinkedBlockingQueue[Runnable]()
  private val workers = (1 to threads).map { i =>
    val t = new Thread(new Runnable {
      def run(): Unit = {
        while (!Thread.currentThread().isInterrupted) {
          try queue.take().run()
          catch { case _: InterruptedException => Thread.currentThread().interrupt() }
        }
      }
    }, s"worker-$i")
    t.setDaemon(true)
    t
  }

  def start(): Unit = workers.foreach(_.start())

  def submit(task: => Unit): Unit = queue.put(() => task)

  def shutdown(): Unit = workers.foreach(_.interrupt())
}

object WordCount {
  val tokenize = (line: String) => line.toLowerCase.split("\\W+").filter(_.nonEmpty).toSeq

  val normalize: String => String = _.trim

  val (minLength, maxLength) = (2, 32)

  var lastRun: Long = 0L

  val stopWords: Set[String] = Set("a", "an", "the", "and", "or")

  def stages: Stage[String, (String, Int)] =
    Stage.flatMap(tokenize)
      .andThen(Stage.filter[String](w => !stopWords(w) && w.length >= minLength))
      .andThen(Stage.map[String, (String, Int)](w => (w, 1)))

  def count(lines: Seq[String]): Map[String, Int] = {
    val source = new SeqSource("lines", lines)
    val sink = new BufferSink[(String, Int)](1024)
    Pipeline(source, stages, sink).drain()
    sink.contents.groupMapReduce(_._1)(_._2)(_ + _)
  }

  def top(counts: Map[String, Int], n: Int): Seq[(String, Int)] = {
    val byCount = Ordering.by[(String, Int), (Int, String)] { case (w, c) => (-c, w) }
    counts.toSeq.sorted(byCount).take(n)
  }
}

sealed trait Json {
  def render: String = Json.render(this)
}

object Json {
  final case class Str(value: String) extends Json
  final case class Num(value: BigDecimal) extends Json
  final case class Bool(value: Boolean) extends Json
  final case class Arr(items: Vector[Json]) extends Json
  final case class Obj(fields: Vector[(String, Json)]) extends Json
  case object Null extends Json

  type Fields = Vector[(String, Json)]

  private def quote(s: String): String = {
    val sb = new StringBuilder("\"")
    s.foreach {
      case '"'  => sb.append("\\\"")
      case '\\' => sb.append("\\\\")
      case '\n' => sb.append("\\n")
      case c    => sb.append(c)
    }
    sb.append('"').toString
  }

  def render(json: Json): String = json match {
    case Str(v)    => quote(v)
    case Num(v)    => v.toString
    case Bool(v)   => v.toString
    case Null      => "null"
    case Arr(xs)   => xs.map(render).mkString("[", ",", "]")
    case Obj(kvs)  => kvs.map { case (k, v) => quote(k) + ":" + render(v) }.mkString("{", ",", "}")
  }

  trait Writer[A] {
    def write(a: A): Json
  }

  object Writer {
    def instance[A](f: A => Json): Writer[A] = new Writer[A] {
      def write(a: A): Json = f(a)
    }

    implicit val stringWriter: Writer[String] = instance(Str(_))
    implicit val intWriter: Writer[Int] = instance(i => Num(BigDecimal(i)))
    implicit val boolWriter: Writer[Boolean] = instance(Bool(_))

    implicit def seqWriter[A](implicit w: Writer[A]): Writer[Seq[A]] =
      instance(xs => Arr(xs.map(w.write).toVector))

    implicit def recordWriter[A](implicit w: Writer[A]): Writer[Record[A]] = instance { r =>
      Obj(Vector("key" -> Str(r.key), "value" -> w.write(r.value), "ts" -> Num(BigDecimal(r.timestamp))))
    }
  }

  def toJson[A](a: A)(implicit w: Writer[A]): Json = w.write(a)
}

trait Logging {
  protected def log(message: => String): Unit

  def info(message: => String): Unit = log(s"[info] $message")

  def warn(message: => String): Unit = log(s"[warn] $message")
}

trait ConsoleLogging extends Logging {
  protected def log(message: => String): Unit = Console.err.println(message)
}

class Supervisor[A, B](pipeline: Pipeline[A, B], restarts: Int) extends ConsoleLogging {
  self: Logging =>

  private var failures = 0

  def supervise(): Int = {
    def attempt(): Either[Throwable, Int] = Try(pipeline.drain()).toEither

    var result = attempt()
    while (result.isLeft && failures < restarts) {
      failures += 1
      warn(s"restart $failures after ${result.left.map(_.getMessage)}")
      result = attempt()
    }
    result.fold(e => { warn(e.getMessage); -1 }, n => { info(s"$n records"); n })
  }

  val describe = () => s"supervisor of ${pipeline.stats.count("read")} reads"
}

object Main extends App {
  import codecs.Codec
  import codecs.syntax._

  val lines = Seq(
    "the quick brown fox jumps over the lazy dog",
    "the dog barks and the fox runs",
    "a quick brown dog"
  )

  def printTop(n: Int): Unit = {
    val show = (pair: (String, Int)) => s"${pair._1}: ${pair._2}"
    WordCount.top(WordCount.count(lines), n).map(show).foreach(println)
  }

  printTop(5)
  println(List(1, 2, 3).encoded)
  println("4,5,6".decodeAs[List[Int]])
  println(Retry()(42))
}
