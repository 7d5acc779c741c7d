package com.example
package shapes

import scala.collection.mutable
import scala.util.{Failure, Success, Try}

trait Shape {
  def area: Double
  def perimeter: Double
  def name: String = getClass.getSimpleName
}

sealed abstract class Polygon(val sides: Int) extends Shape {
  def describe(): String = s"$name with $sides sides"
}

final case class Square(side: Double) extends Polygon(4) {
  def area: Double = side * side
  def perimeter: Double = 4 * side
}

final case class Triangle(a: Double, b: Double, c: Double) extends Polygon(3) {
  def perimeter: Double = a + b + c
  def area: Double = {
    val s = perimeter / 2
    math.sqrt(s * (s - a) * (s - b) * (s - c))
  }
}

class Circle(val radius: Double) extends Shape {
  def area: Double = math.Pi * radius * radius
  def perimeter: Double = 2 * math.Pi * radius
  override def toString: String = s"Circle($radius)"
}

object Circle {
  def unit: Circle = new Circle(1.0)
  def apply(r: Double): Circle = new Circle(r)
  val scale = (c: Circle, f: Double) => new Circle(c.radius * f)
}

type Area = Double

object Registry {
  private val shapes = mutable.ArrayBuffer.empty[Shape]
  var count = 0
  val (low, high) = (0.0, 100.0)
  val byName: String => Option[Shape] = name => shapes.find(_.name == name)
  val total = () => shapes.map(_.area).sum

  def register(shape: Shape): Unit = {
    shapes += shape
    count += 1
  }

  def largest: Option[Shape] =
    if (shapes.isEmpty) None else Some(shapes.maxBy(_.area))

  def parse(text: String): Try[Shape] = Try {
    text.split(":").toList match {
      case "square" :: side :: Nil => Square(side.toDouble)
      case "circle" :: r :: Nil    => Circle(r.toDouble)
      case other                   => throw new IllegalArgumentException(other.mkString)
    }
  }

  def report(): Unit = {
    def line(shape: Shape): String = f"${shape.name}%-10s ${shape.area}%.2f"
    val header = (title: String) => s"== $title =="
    println(header("shapes"))
    shapes.foreach(s => println(line(s)))
  }
}

trait Visitor[R] {
  def visitSquare(s: Square): R
  def visitCircle(c: Circle): R
}

class AreaVisitor extends Visitor[Double] {
  def visitSquare(s: Square): Double = s.area
  def visitCircle(c: Circle): Double = c.area
}

abstract class Container[+A] {
  type Elem <: A
  def items: Seq[A]
  def map[B](f: A => B): Seq[B] = items.map(f)
}

package object util {
  def clamp(x: Double, lo: Double, hi: Double): Double = math.max(lo, math.min(hi, x))
}

object Main {
  def main(args: Array[String]): Unit = {
    Registry.register(Square(2))
    Registry.register(Circle(1))
    Registry.parse("square:3") match {
      case Success(shape) => Registry.register(shape)
      case Failure(error) => println(error.getMessage)
    }
    val anonymous = new Shape {
      def area: Double = 0
      def perimeter: Double = 0
    }
    Registry.register(anonymous)
    Registry.report()
  }
}
